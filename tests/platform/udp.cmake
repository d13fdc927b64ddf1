# Tests of this area: quendix_add_test(<Name> LABEL <folder> SOURCES ... LIBS ...)
quendix_add_test(NetworkAdaptersTest LABEL platform SOURCES platform/NetworkAdaptersTest.cpp
    LIBS quendix_platform)
# Linux's own word on an interface (a folder laid out as /sys/class/net): a bridged LAN is
# offered as the viewer's local address, container and VM links are not.
quendix_add_test(NetworkAdapterKindsTest LABEL platform LABELS controls
    SOURCES platform/NetworkAdapterKindsTest.cpp LIBS quendix_platform quendix_net)
