quendix_add_test(HostInputTest LABEL host SOURCES host/HostInputTest.cpp
                 LIBS quendix_host_agent)
