# The UDP relay's bindings against replayed hellos and forged acknowledgements, through the built
# quendix-signal on loopback.
quendix_add_test(RelayReplayTrustTest LABEL net LABELS trust
                 SOURCES net/RelayReplayTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support quendix_platform)
add_dependencies(RelayReplayTrustTest quendix-signal)
# The relay's per-address reply buckets in-process: a sender that used its share gets no fresh
# burst however many other addresses send.
quendix_add_test(RelayReplyBucketTrustTest LABEL net LABELS trust
                 SOURCES net/RelayReplyBucketTrustTest.cpp
                 LIBS quendix_signal_core)
if(QUENDIX_SANITIZE)
  target_compile_options(RelayReplyBucketTrustTest PRIVATE -fno-sanitize=vptr)
endif()
# The relay in-process against a side that forges its source: bindings move only to an address
# that brought the relay's nonce back, and lapse when it stops.
quendix_add_test(RelayReflectionTrustTest LABEL net LABELS trust
                 SOURCES net/RelayReflectionTrustTest.cpp
                 LIBS quendix_signal_core)
if(QUENDIX_SANITIZE)
  target_compile_options(RelayReflectionTrustTest PRIVATE -fno-sanitize=vptr)
endif()
