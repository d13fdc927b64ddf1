quendix_add_test(LoggerTest LABEL foundation SOURCES foundation/LoggerTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
