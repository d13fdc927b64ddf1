quendix_add_test(HostServerTest LABEL host_session
  SOURCES
    host_session/HostServerTest.cpp
    host_session/HostAgentTest.cpp
    host_session/HostProbeLoopbackTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(FeedbackReaderTest LABEL host_session
  SOURCES
    host_session/FeedbackReaderTest.cpp
  LIBS quendix_host_agent)
quendix_add_test(HostRelayTest LABEL host_session
  SOURCES
    host_session/HostRelayTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)

quendix_add_test(HostLifecycleTest LABEL host_session
  SOURCES
    host_session/HostLifecycleTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# Real captures of a private two-monitor Xvfb through many session lifecycles; also built under
# the tsan preset.
quendix_add_test(HostLifecycleXvfbTest LABEL host_session
  SOURCES
    host_session/HostLifecycleXvfbTest.cpp
    host_session/TwoMonitorXvfb.cpp
  LIBS quendix_host_agent quendix_platform_fake PkgConfig::QX_XRANDR_TEST)
# Content classes of the streamed displays; resolution matching.
quendix_add_test(HostContentPollerTest LABEL host_session
  SOURCES
    host_session/HostContentPollerTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(HostResolutionTest LABEL host_session
  SOURCES
    host_session/HostResolutionTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
