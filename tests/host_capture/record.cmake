# Recordings: the muxer's rules over a recording writer; real files checked with ffprobe/ffmpeg,
# including one left by a writer killed mid-file.
quendix_add_test(Mp4MuxerTest LABEL host_capture
  SOURCES host_capture/Mp4MuxerTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
add_executable(qx-recording-crash-child host_capture/RecordingCrashChild.cpp)
target_link_libraries(qx-recording-crash-child PRIVATE quendix_host_capture quendix_foundation
                      quendix_platform_fake)
target_include_directories(qx-recording-crash-child PRIVATE ${PROJECT_SOURCE_DIR}/src
                           ${PROJECT_SOURCE_DIR}/tests)
quendix_add_test(RecordingTest LABEL host_capture
  SOURCES host_capture/RecordingTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake nlohmann_json::nlohmann_json)
target_compile_definitions(RecordingTest PRIVATE
  "QX_RECORDING_CRASH_CHILD=\"$<TARGET_FILE:qx-recording-crash-child>\"")
add_dependencies(RecordingTest qx-recording-crash-child)
quendix_add_test(RecordingCaptureTest LABEL host_capture
  SOURCES host_capture/RecordingCaptureTest.cpp
  LIBS quendix_host_capture quendix_foundation quendix_platform_fake)
quendix_add_test(HostRecordingTest LABEL host_capture
  SOURCES host_capture/HostRecordingTest.cpp
  LIBS quendix_host_agent quendix_host_capture quendix_foundation quendix_platform_fake)
# Real captures of a private Xvfb with a tone on a null sink: the flat interface's start and
# capture stop, and the host server's stop, rebuild and shutdown paths, checked with ffprobe.
quendix_add_test(HostRecordingXvfbTest LABEL host_capture
  SOURCES host_capture/HostRecordingXvfbTest.cpp
  LIBS quendix_host_agent quendix_host_capture quendix_foundation quendix_platform_fake
       PkgConfig::XCB)
