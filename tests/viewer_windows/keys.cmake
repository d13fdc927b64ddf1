quendix_add_test(KeyMappingTest LABEL viewer_windows SOURCES viewer_windows/KeyMappingTest.cpp
                 LIBS quendix_viewer_windows)
