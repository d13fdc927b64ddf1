quendix_add_test(HostServerTest LABEL host
  SOURCES
    host/HostServerTest.cpp
    host/HostAgentTest.cpp
    host/HostProbeLoopbackTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# The governor's inputs the session writes, and what a settled session's governor still hands
# the sender and the encoder.
quendix_add_test(HostGovernorInputsTest LABEL host LABELS adapt
  SOURCES
    host/HostGovernorInputsTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(FeedbackReaderTest LABEL host
  SOURCES
    host/FeedbackReaderTest.cpp
  LIBS quendix_host_agent)
quendix_add_test(HostRelayTest LABEL host
  SOURCES
    host/HostRelayTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)

quendix_add_test(HostLifecycleTest LABEL host
  SOURCES
    host/HostLifecycleTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
# Real captures of a private two-monitor Xvfb through many session lifecycles; also built under
# the tsan preset.
quendix_add_test(HostLifecycleXvfbTest LABEL host
  SOURCES
    host/HostLifecycleXvfbTest.cpp
    host/TwoMonitorXvfb.cpp
  LIBS quendix_host_agent quendix_platform_fake PkgConfig::QX_XRANDR_TEST)
# Content classes of the streamed displays; resolution matching.
quendix_add_test(HostContentPollerTest LABEL host
  SOURCES
    host/HostContentPollerTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(HostResolutionTest LABEL host
  SOURCES
    host/HostResolutionTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
