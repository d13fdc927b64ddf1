# The elevated start of a verified installer (posix_spawn, no shell).
list(APPEND QX_SOURCES
  InstallerLauncherSpawn.cpp
)
