# What the screens tell the user: the host's status line while it is viewed.
quendix_add_test(HostStatusLineTest LABEL app LABELS controls
                 SOURCES app/HostStatusLineTest.cpp
                 LIBS quendix_app quendix_platform_fake)
