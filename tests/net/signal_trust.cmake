# quendix-signal against hostile clients: join floods, code claims, password guessing from many
# addresses and forged relay hellos (loopback only; QUENDIX_LONG_RUNS=1 for the long floods).
# Its in-process floods of tens of thousands of claims take 20-25 s of CPU under the sanitizers,
# several minutes on a machine loaded nine times over.
quendix_add_test(SignalServerTrustTest LABEL net LABELS trust TIMEOUT 900
                 SOURCES net/SignalServerTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalServerTrustTest quendix-signal)
# quendix-signal serving wss, opened only by a client that checks its certificate.
quendix_add_test(SignalTlsTrustTest LABEL net LABELS trust
                 SOURCES net/SignalTlsTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalTlsTrustTest quendix-signal)
# quendix-signal against one client flooding its log, and networks filling it with connections
# and sessions that never log in (loopback sources over 127.0.0.0/8).
quendix_add_test(SignalServerFloodTrustTest LABEL net LABELS trust TIMEOUT 900
                 SOURCES net/SignalServerFloodTrustTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalServerFloodTrustTest quendix-signal)
# quendix-signal's places in process against floods spread over many networks: pending requests,
# unadmitted viewer sessions, claimed codes and presence answers.
quendix_add_test(SignalServerSpreadTrustTest LABEL net LABELS trust
                 SOURCES net/SignalServerSpreadTrustTest.cpp
                 LIBS quendix_signal_core quendix_platform)
if(QUENDIX_SANITIZE)
  target_compile_options(SignalServerSpreadTrustTest PRIVATE -fno-sanitize=vptr)
endif()
# quendix-signal's shares against one stranger: its own rooms and their viewers, rotated join
# requests, renewed claims, resumed sessions, presence buckets (in process, on a clock the test
# moves), and the places kept for networks holding few connections and handshakes (the built
# process on loopback; QUENDIX_LONG_RUNS=1 for the floods at full size).
quendix_add_test(SignalServerShareTrustTest LABEL net LABELS trust TIMEOUT 900
                 SOURCES net/SignalServerShareTrustTest.cpp
                 LIBS quendix_signal_core quendix_platform quendix_net_test_support)
add_dependencies(SignalServerShareTrustTest quendix-signal)
if(QUENDIX_SANITIZE)
  target_compile_options(SignalServerShareTrustTest PRIVATE -fno-sanitize=vptr)
endif()
