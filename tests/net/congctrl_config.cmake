quendix_add_test(CongCtrlConfigTest LABEL net SOURCES net/CongCtrlConfigTest.cpp
                 LIBS quendix_net quendix_platform_fake)
