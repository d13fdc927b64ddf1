quendix_add_test(AtomicFileTest LABEL platform LABELS trust SOURCES platform/AtomicFileTest.cpp
                 LIBS quendix_platform)
quendix_add_test(CryptoTest LABEL platform SOURCES platform/CryptoTest.cpp LIBS quendix_platform)
