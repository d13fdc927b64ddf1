# The UDP relay's bindings against replayed hellos and forged acknowledgements, through the built
# quendix-signal on loopback.
quendix_add_test(RelayReplayTrustTest LABEL net LABELS trust
                 SOURCES net/RelayReplayTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support quendix_platform)
add_dependencies(RelayReplayTrustTest quendix-signal)
