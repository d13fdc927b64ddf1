# The per-viewer rate governor (tier governor, RTT and pacing, recovery gate, probe results).
list(APPEND QX_SOURCES
  CongCtrl.cpp
  CongCtrlGetters.cpp
  CongCtrlProbe.cpp
  CongCtrlRecovery.cpp
  CongCtrlRtt.cpp
  CongCtrlTier.cpp
  LockOrder.cpp
  DelayTrend.cpp
  DeliveredRate.cpp
  PathAdaptation.cpp
  ProbePlan.cpp
  TierPlanner.cpp)
