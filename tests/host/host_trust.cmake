# The host objects under a hostile viewer: relay binding, approvals, the host's data-channel
# messages.
quendix_add_test(HostTrustTest LABEL host LABELS trust
  SOURCES
    host/HostRelayTrustTest.cpp
    host/HostAgentTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# The first session's recording start: outside the sessions lock, its real outcome logged, and a
# failed start tried again.
quendix_add_test(HostRecordingStartTrustTest LABEL host LABELS trust
  SOURCES host/HostRecordingStartTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# The direct route under a viewer that forges its source: used only once the nonce sent to it
# comes back, and only while its consent lasts.
quendix_add_test(RouteConsentTrustTest LABEL host LABELS trust
  SOURCES host/RouteConsentTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# Route checks are never aimed at this host for a viewer elsewhere, and only a few times at an
# address that never answers.
quendix_add_test(RouteCheckTargetsTrustTest LABEL host LABELS trust
  SOURCES host/RouteCheckTargetsTrustTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
