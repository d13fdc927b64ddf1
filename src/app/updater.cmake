# The updater: offers, signature and digest checks, the elevated installer start.
list(APPEND QX_SOURCES
  UpdateManifest.cpp
  Updater.cpp
)
