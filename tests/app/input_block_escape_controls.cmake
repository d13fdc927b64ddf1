# The Dashboard's way back after the host user's input-block escape chord, against a scripted
# service on a real socket.
quendix_add_test(InputBlockEscapeTest LABEL app LABELS controls
                 SOURCES app/InputBlockEscapeTest.cpp
                 LIBS quendix_app quendix_net quendix_platform_fake)
