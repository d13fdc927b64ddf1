# HTTP requests to our own web servers on libcurl.
find_package(CURL REQUIRED)
list(APPEND QX_SOURCES HttpClientCurl.cpp)
list(APPEND QX_PRIVATE_LIBS CURL::libcurl)
