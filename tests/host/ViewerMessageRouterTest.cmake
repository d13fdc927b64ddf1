# The host's dispatch of a viewer's messages.
quendix_add_test(ViewerMessageRouterTest LABEL host
  SOURCES host/ViewerMessageRouterTest.cpp
  LIBS quendix_host_agent quendix_platform_fake)
