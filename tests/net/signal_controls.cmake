# A signaling socket that never opens tells why: the server not reached, or its certificate
# refused (closed port, untrusted or foreign certificate, a server of another protocol).
quendix_add_test(SignalConnectFailureTest LABEL net LABELS controls
                 SOURCES net/SignalConnectFailureTest.cpp
                 LIBS quendix_net quendix_net_test_support)
add_dependencies(SignalConnectFailureTest quendix-signal)
