# Tests of the frame receiver.
quendix_add_test(FrameReceiverTest LABEL viewer
  SOURCES viewer/FrameReceiverTest.cpp viewer/FrameReceiverRepairTest.cpp viewer/FrameReceiverBudgetTest.cpp
          viewer/FecDecodingTest.cpp viewer/CompletedSetTest.cpp viewer/NackMessageTest.cpp
  LIBS quendix_viewer quendix_platform_fake nlohmann_json::nlohmann_json)
# Its own executable: it also needs the host's sender.
quendix_add_test(FrameReceiverPropertyTest LABEL viewer TIMEOUT 900
  SOURCES viewer/FrameReceiverPropertyTest.cpp
  LIBS quendix_viewer quendix_host_session quendix_platform_fake)
# Its own executable: it counts the receiver's heap through a replaced operator new.
quendix_add_test(FrameReceiverFloodTest LABEL viewer TIMEOUT 900
  SOURCES viewer/FrameReceiverFloodTest.cpp
  LIBS quendix_viewer quendix_host_session quendix_platform_fake)
