quendix_add_test(ReedSolomonTest LABEL net SOURCES net/ReedSolomonTest.cpp LIBS quendix_net)
