list(APPEND QX_SOURCES
  ServiceBridge.cpp
  HostControls.cpp
  HostControlsMessages.cpp
)
list(APPEND QX_PRIVATE_LIBS quendix_net)
