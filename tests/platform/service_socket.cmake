# The service bridge's socket: the runtime folder, modes, stale names, whole frames, stop and
# loss, and the peer checks with a peer of another uid.
quendix_add_test(ServiceSocketTest LABEL platform SOURCES platform/ServiceSocketTest.cpp
                 LIBS quendix_platform)
