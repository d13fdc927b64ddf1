list(APPEND QX_SOURCES
  AudioPulse.cpp)
list(APPEND QX_PRIVATE_LIBS PkgConfig::PULSE)
