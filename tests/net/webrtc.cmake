# WebRTC peer: two real peers on loopback, a scripted stack for the routing rules, and an
# aiortc offerer (tests/net/aiortc_offerer.py) as the independent peer.
quendix_add_test(WebRtcPeerTest LABEL net
                 SOURCES net/WebRtcPeerTest.cpp net/WebRtcRoutingTest.cpp net/WebRtcInteropTest.cpp
                 LIBS quendix_net quendix_platform_fake)
# Loopback measurement of the data channels (not a test): p50/p99 of a 100-byte "input" round
# trip and the rate of 16 KiB chunks under the 1 MiB back-pressure.
add_executable(quendix-dc-measure ${CMAKE_CURRENT_LIST_DIR}/DataChannelMeasure.cpp)
target_include_directories(quendix-dc-measure PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quendix-dc-measure PRIVATE quendix_net Threads::Threads)
# The closer of WebRTC transports: side by side, a bounded queue, one deadline for every grace
# (a program of its own: that deadline is process-wide).
quendix_add_test(WebRtcCloserTest LABEL net SOURCES net/WebRtcCloserTest.cpp LIBS quendix_net)
