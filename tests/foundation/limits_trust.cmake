# The shared limits of what outside parties drive: log lines a flood can cause, and per-sender
# token buckets whose table forgets the least recently seen sender instead of clearing.
quendix_add_test(RateLimitsTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/RateLimitsTrustTest.cpp
                 LIBS quendix_foundation)
# Which servers are reached only over TLS (signaling of the host, report upload, update check).
quendix_add_test(ServerTransportTrustTest LABEL foundation LABELS trust
                 SOURCES foundation/ServerTransportTrustTest.cpp LIBS quendix_foundation)
