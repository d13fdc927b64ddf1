# The sender path: admission and the reference-frame cap (pure), the recovery cache, the sender
# queue and the repair service (on loopback sockets).
quendix_add_test(SenderAdmissionTest LABEL host_session
  SOURCES host_session/AdmissionTest.cpp host_session/RefFrameCapTest.cpp
  LIBS quendix_host_session quendix_platform_fake)
quendix_add_test(SenderQueueTest LABEL host_session
  SOURCES host_session/SenderQueueTest.cpp
  LIBS quendix_host_session quendix_platform_fake)
quendix_add_test(RepairServiceTest LABEL host_session
  SOURCES host_session/RepairServiceTest.cpp host_session/RecoveryIdrCacheTest.cpp
  LIBS quendix_host_session quendix_platform_fake)
# Its own binary: it replaces the global operator new to count allocations.
quendix_add_test(AdmissionAllocationTest LABEL host_session
  SOURCES host_session/AdmissionAllocationTest.cpp
  LIBS quendix_host_session quendix_platform_fake)
