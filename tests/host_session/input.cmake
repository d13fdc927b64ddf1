quendix_add_test(HostInputTest LABEL host_session SOURCES host_session/HostInputTest.cpp
                 LIBS quendix_host_agent)
