# quendix-signal against hostile clients: join floods, code claims, password guessing from many
# addresses and forged relay hellos (loopback only; QUENDIX_LONG_RUNS=1 for the long floods).
quendix_add_test(SignalServerTrustTest LABEL net LABELS trust
                 SOURCES net/SignalServerTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalServerTrustTest quendix-signal)
# quendix-signal serving wss, opened only by a client that checks its certificate.
quendix_add_test(SignalTlsTrustTest LABEL net LABELS trust
                 SOURCES net/SignalTlsTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalTlsTrustTest quendix-signal)
