#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A loopback HTTP/1.1 server for tests of our HTTP clients: listens on 127.0.0.1 at a free
// port, records every request and answers from a handler with a canned reply, a delay, no
// answer at all, or a body that never ends. Its own thread; the handler runs on it.
namespace quendix::testing {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;                    // names lower-cased
  std::vector<std::pair<std::string, std::string>> headerLines;  // as sent, in order
  std::string body;
};

struct CannedReply {
  int status = 200;
  std::string contentType = "application/octet-stream";
  std::string body;
  std::chrono::milliseconds delay{0};
  bool noAnswer = false;     // keep the connection open and never answer
  bool endlessBody = false;  // chunks of `body` (or zeros) until the client goes away
  bool omitContentLength = false;
};

class HttpTestServer {
 public:
  using Handler = std::function<CannedReply(const RecordedRequest&)>;

  explicit HttpTestServer(Handler handler = {});
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] std::string portText() const { return std::to_string(port_); }

  void setHandler(Handler handler);
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] size_t requestCount() const;
  // Waits until at least `count` requests have arrived; false at the deadline.
  bool waitForRequests(size_t count, std::chrono::milliseconds timeout);
  // Bytes written by endless bodies so far.
  [[nodiscard]] uint64_t endlessBytesSent() const;
  // Connections whose client went away.
  [[nodiscard]] size_t closedConnections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace quendix::testing
