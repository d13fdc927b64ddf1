#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/HttpClient.h"

// A GET whose body is handed on piece by piece (installers, update offers): no redirect is
// followed, only a 200 answer's body reaches the sink, a stalled transfer is ended, and the
// caller can stop it at any time. Any thread; one transfer per call.
namespace quendix::platform {

struct HttpStreamOptions {
  std::string userAgent;
  std::chrono::milliseconds connectTimeout{15000};
  // Below this many bytes per second for `lowSpeedTime` the transfer is ended as stalled.
  long lowSpeedBytesPerSecond = 1;
  std::chrono::seconds lowSpeedTime{60};
  // More body bytes than this (or a Content-Length above it) end the transfer.
  uint64_t maxBodyBytes = 1024 * 1024;
  // Polled during the transfer (at least about once a second while idle); true stops it.
  std::function<bool()> abort;
  // Trusted certificates for https (tests); empty: the system's store.
  std::string caFile;
  // Test seam: "HOST:PORT:CONNECT-HOST:CONNECT-PORT" reaches another address while the URL,
  // the Host header and the certificate check stay those of the URL.
  std::string connectTo;
  // Once, before the first piece of a 200 answer: its Content-Length, -1 when not given.
  std::function<void(int64_t contentLength)> onStart;
  // Each piece of a 200 answer's body, in order; false stops the transfer.
  std::function<bool(std::string_view piece)> sink;
};

struct HttpStreamResult {
  bool transportOk = false;  // a whole answer was received
  long status = 0;           // 0 when no answer arrived
  int64_t contentLength = -1;
  uint64_t bodyBytes = 0;  // handed to the sink
  bool tooLarge = false;
  bool aborted = false;  // stopped by `abort` or by the sink
  bool stalled = false;  // ended by the low-speed rule
  std::string error;     // transport failure text, empty on success
};

HttpStreamResult httpGetStream(const HttpUrl& url, const HttpStreamOptions& options);

}  // namespace quendix::platform
