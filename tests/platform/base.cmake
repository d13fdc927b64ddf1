quendix_add_test(UdpSocketTest LABEL platform SOURCES platform/UdpSocketTest.cpp LIBS quendix_platform)
quendix_add_test(PathsTest LABEL platform SOURCES platform/PathsTest.cpp LIBS quendix_platform)
quendix_add_test(H264DecoderTest LABEL platform SOURCES platform/H264DecoderTest.cpp
                 LIBS quendix_platform PkgConfig::X264)
