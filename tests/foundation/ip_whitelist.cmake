# The "ipWhitelist" setting's parser: addresses, IPv4 and IPv6 ranges, malformed entries.
quendix_add_test(IpWhitelistTest LABEL foundation LABELS trust
                 SOURCES foundation/IpWhitelistTest.cpp LIBS quendix_foundation)
