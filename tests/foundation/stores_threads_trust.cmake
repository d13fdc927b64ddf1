# The history and address book stores with readers and writers on several threads at once
# (built in the tsan preset too).
quendix_add_test(StoresThreadsTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/StoresThreadsTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
