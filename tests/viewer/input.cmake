quendix_add_test(InputMessagesTest LABEL viewer SOURCES viewer/InputMessagesTest.cpp
                 LIBS quendix_viewer)
