# quendix-service under a hostile peer: the GUI socket's idle connections, the worker's task
# queue under a viewer's flood.
quendix_add_test(GuiBridgeTrustTest LABEL service LABELS trust
                 SOURCES e2e/GuiBridgeTrustTest.cpp
                 LIBS quendix_service_core)
quendix_add_test(TaskQueueTrustTest LABEL service LABELS trust
                 SOURCES e2e/TaskQueueTrustTest.cpp
                 LIBS quendix_service_core)
