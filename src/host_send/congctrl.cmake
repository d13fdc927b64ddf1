# The per-viewer rate governor (tier governor, RTT and pacing, recovery gate, probe results)
# and the "congestion-feedback" reader that feeds it.
list(APPEND QX_SOURCES
  CongCtrl.cpp
  CongCtrlGetters.cpp
  CongCtrlProbe.cpp
  CongCtrlRecovery.cpp
  CongCtrlRtt.cpp
  CongCtrlTier.cpp
  FeedbackReader.cpp
  ViewerFeedback.cpp
  LockOrder.cpp)
