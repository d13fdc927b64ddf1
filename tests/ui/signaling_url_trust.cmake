# Which signaling servers the viewer reaches over an encrypted link.
quendix_add_test(SignalingUrlTest LABEL ui LABELS trust SOURCES ui/SignalingUrlTest.cpp
                 LIBS quendix_ui quendix_platform_fake)
