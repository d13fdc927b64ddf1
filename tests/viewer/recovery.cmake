# Tests of keyframe recovery, the probe responder, presentation feedback and diagnostics.
quendix_add_test(ViewerRecoveryTest LABEL viewer
  SOURCES viewer/KeyframeRecoveryTest.cpp viewer/ProbeResponderTest.cpp
          viewer/PresentationFeedbackTest.cpp viewer/ReceiverDiagnosticsTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
