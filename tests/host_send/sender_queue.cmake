# The sender path: admission and the reference-frame cap (pure), the recovery cache, the sender
# queue and the repair service (on loopback sockets).
quendix_add_test(SenderAdmissionTest LABEL host_send
  SOURCES host_send/AdmissionTest.cpp host_send/RefFrameCapTest.cpp
  LIBS quendix_host_send quendix_platform_fake)
quendix_add_test(SenderQueueTest LABEL host_send
  SOURCES host_send/SenderQueueTest.cpp
  LIBS quendix_host_send quendix_platform_fake)
quendix_add_test(RepairServiceTest LABEL host_send
  SOURCES host_send/RepairServiceTest.cpp host_send/RecoveryIdrCacheTest.cpp
  LIBS quendix_host_send quendix_platform_fake)
# Its own binary: it replaces the global operator new to count allocations.
quendix_add_test(AdmissionAllocationTest LABEL host_send
  SOURCES host_send/AdmissionAllocationTest.cpp
  LIBS quendix_host_send quendix_platform_fake)
# The governor's sender-pressure inputs and the frame deadline it hands the sender.
quendix_add_test(SenderPressureTest LABEL host_send LABELS adapt
  SOURCES host_send/SenderPressureTest.cpp
  LIBS quendix_host_send quendix_platform_fake)
