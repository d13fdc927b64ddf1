# The host user's switches acting on a viewer's stream, the rights a joining viewer starts with
# and the per-target rate lines of the diagnostics pass.
quendix_add_test(HostControlsTest LABEL host LABELS controls
  SOURCES
    host/HostControlsTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
quendix_add_test(ServiceRightsTest LABEL service LABELS controls
                 SOURCES e2e/ServiceRightsTest.cpp
                 LIBS quendix_service_core)
quendix_add_test(PermissionAnnouncementTest LABEL host LABELS controls
  SOURCES host/PermissionAnnouncementTest.cpp
  LIBS quendix_host_agent quendix_viewer quendix_platform_fake)
