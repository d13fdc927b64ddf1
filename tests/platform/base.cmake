quendix_add_test(UdpSocketTest LABEL platform SOURCES platform/UdpSocketTest.cpp LIBS quendix_platform)
quendix_add_test(PathsTest LABEL platform SOURCES platform/PathsTest.cpp LIBS quendix_platform)
