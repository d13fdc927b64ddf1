# The elevated start of a verified installer from a sealed in-memory copy (posix_spawn, no
# shell).
list(APPEND QX_SOURCES
  InstallerLauncherSeal.cpp
  InstallerLauncherSpawn.cpp
)
