# The native pointer cache with a counting factory (no display needed).
quendix_add_test(RemoteCursorTest LABEL viewer_windows
                 SOURCES viewer_windows/RemoteCursorTest.cpp
                 LIBS quendix_viewer_windows)
