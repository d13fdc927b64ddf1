quendix_add_test(CrossProcessLockTest LABEL platform SOURCES platform/CrossProcessLockTest.cpp
                 LIBS quendix_platform)
