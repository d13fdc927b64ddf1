# Network adapters and name resolution for the UDP transport.
list(APPEND QX_SOURCES NetworkAdaptersLinux.cpp ResolverGetaddrinfo.cpp)
