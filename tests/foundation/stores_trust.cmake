# Stored data and the logger against outside input: members of newer versions, fractional
# durations and records past the cap kept; control characters escaped in log lines.
quendix_add_test(StoresTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/StoresTrustTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
quendix_add_test(LoggerTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/LoggerTrustTest.cpp
                 LIBS quendix_foundation quendix_platform_fake)
