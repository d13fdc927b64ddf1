# Tests of the frame receiver.
quendix_add_test(FrameReceiverTest LABEL receiver
  SOURCES receiver/FrameReceiverTest.cpp receiver/FrameReceiverRepairTest.cpp receiver/FrameReceiverBudgetTest.cpp
          receiver/FrameReceiverLossCountTest.cpp
          receiver/FecDecodingTest.cpp receiver/CompletedSetTest.cpp receiver/NackMessageTest.cpp
  LIBS quendix_receiver quendix_platform_fake nlohmann_json::nlohmann_json)
# Its own executable: it also needs the host's sender.
quendix_add_test(FrameReceiverPropertyTest LABEL receiver TIMEOUT 900
  SOURCES receiver/FrameReceiverPropertyTest.cpp
  LIBS quendix_receiver quendix_host_send quendix_platform_fake)
# Its own executable: it counts the receiver's heap through a replaced operator new.
quendix_add_test(FrameReceiverFloodTest LABEL receiver TIMEOUT 900
  SOURCES receiver/FrameReceiverFloodTest.cpp
  LIBS quendix_receiver quendix_host_send quendix_platform_fake)
