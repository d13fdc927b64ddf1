# The host objects under a hostile viewer: relay binding, approvals, the host's data-channel
# messages.
quendix_add_test(HostTrustTest LABEL host LABELS trust
  SOURCES
    host/HostRelayTrustTest.cpp
    host/HostAgentTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
