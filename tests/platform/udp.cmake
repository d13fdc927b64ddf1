# Tests of this area: quendix_add_test(<Name> LABEL <folder> SOURCES ... LIBS ...)
quendix_add_test(NetworkAdaptersTest LABEL platform SOURCES platform/NetworkAdaptersTest.cpp
    LIBS quendix_platform)
