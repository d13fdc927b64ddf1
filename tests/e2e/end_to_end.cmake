# The lossy UDP forwarder (test-only) and the end-to-end sessions between two Xvfb displays.
add_library(quendix_lossy_forwarder STATIC tools/LossyForwarder.cpp)
target_include_directories(quendix_lossy_forwarder PUBLIC ${PROJECT_SOURCE_DIR}/tests
                                                        ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quendix_lossy_forwarder PUBLIC quendix_platform Threads::Threads)
add_executable(qx-lossy-forwarder tools/LossyForwarderMain.cpp)
target_link_libraries(qx-lossy-forwarder PRIVATE quendix_lossy_forwarder)

quendix_add_test(LossyForwarderTest LABEL e2e SOURCES tools/LossyForwarderTest.cpp
                 LIBS quendix_lossy_forwarder)
