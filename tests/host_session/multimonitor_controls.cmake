# The viewer's multi-monitor switch: further displays follow the viewer's route, and a further
# display's changing picture reaches its SubViewer window in a live host and viewer pair.
quendix_add_test(FurtherDisplayRouteTest LABEL host_session LABELS controls
  SOURCES
    host_session/FurtherDisplayRouteTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
