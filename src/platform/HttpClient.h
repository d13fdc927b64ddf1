#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// HTTP/1.1 requests to our own web servers (advertisement pictures and events, the updater,
// problem reports), on libcurl. Any thread; one request at a time per call, nothing cached.
namespace quendix::platform {

// A request address given by its parts, so that no host or path can rewrite another part.
struct HttpUrl {
  std::string scheme;  // "http" or "https"
  std::string host;
  std::string port;  // decimal 1..65535
  std::string path;  // starts with "/"; may carry a query
};

struct HttpOptions {
  std::string userAgent;
  // Extra header lines "Name: value"; "Name:" removes a header the client would add.
  std::vector<std::string> headers;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds totalTimeout{30000};
  // A body longer than this stops the transfer (as does a Content-Length above it).
  size_t maxBodyBytes = 5 * 1024 * 1024;
  // Polled during the transfer (at least about once a second while idle); true aborts it.
  std::function<bool()> abort;
  // Trusted certificates for https (tests); empty: the system's store.
  std::string caFile;
};

struct HttpResponse {
  bool transportOk = false;  // a whole response was received
  long status = 0;           // 0 when no response arrived
  std::string body;
  int64_t contentLength = -1;  // from the headers, -1 when not given
  bool tooLarge = false;       // stopped at maxBodyBytes
  bool aborted = false;        // stopped by the abort predicate
  std::string error;           // transport failure text, empty on success
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // GET; follows at most 5 redirects, never from https down to http.
  virtual HttpResponse get(const HttpUrl& url, const HttpOptions& options) = 0;
  // POST of `body` as is; follows no redirect.
  virtual HttpResponse post(const HttpUrl& url, std::string_view body,
                            const HttpOptions& options) = 0;
};

// Direct connections only: proxies of the environment are ignored.
std::unique_ptr<HttpClient> makeHttpClient();

}  // namespace quendix::platform
