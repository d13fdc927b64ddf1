# The HTTP client against the loopback test server (shared with later HTTP tests).
add_library(quendix_http_test_server STATIC
  ${CMAKE_CURRENT_LIST_DIR}/../tools/HttpTestServer.cpp
)
target_include_directories(quendix_http_test_server PUBLIC ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(quendix_http_test_server PUBLIC Boost::boost Threads::Threads)

quendix_add_test(HttpClientTest LABEL platform SOURCES platform/HttpClientTest.cpp
                 LIBS quendix_platform quendix_http_test_server)
