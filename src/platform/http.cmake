# HTTP requests to our own web servers on libcurl.
find_package(CURL REQUIRED)
list(APPEND QX_SOURCES HttpClientCurl.cpp)
list(APPEND QX_PRIVATE_LIBS CURL::libcurl)
# Streamed GETs without redirects (update offers and installers).
list(APPEND QX_SOURCES
  HttpStreamCurl.cpp
)
