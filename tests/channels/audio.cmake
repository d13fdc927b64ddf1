# Audio over fake devices, and on real PulseAudio null sinks.
quendix_add_test(AudioTest LABEL channels
  SOURCES
    channels/AudioTest.cpp
  LIBS quendix_channels quendix_platform_fake)
quendix_add_test(AudioPulseTest LABEL channels
  SOURCES
    channels/AudioPulseTest.cpp
  LIBS quendix_channels)
