# The service bridge's frames and messages: the cutter's stream table, exact bytes, readers.
quendix_add_test(ServiceMessagesTest LABEL net SOURCES net/ServiceMessagesTest.cpp
                 LIBS quendix_net)
