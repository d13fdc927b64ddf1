# Further displays of a session, the per-display cadence policy and the recovery keyframe
# transactions.
list(APPEND QX_SOURCES
  DisplayCadence.cpp
  HostCadence.cpp
  HostMultiMonitor.cpp
  HostRecovery.cpp
  RecoveryIdrTxn.cpp)
