#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/HttpClient.h"

// Advertisements of approval requests: the picture download and the "impression"/"click"
// events sent to the configured server's web API. Two workers: the download worker (the newest
// request wins and aborts an older transfer) and the event worker (a bounded queue). Nothing
// downloaded is stored or run; the picture reaches the GUI thread as an owned payload.
namespace quendix::ui {

// Where the web API lives: the UI's server fields, read on the GUI thread when asked.
struct AdServer {
  std::string host;
  std::string port;
  bool useTls = false;
};

// A downloaded picture (or an empty one when the download failed) for request `sequence`.
struct AdImage {
  int32_t sequence = 0;
  std::vector<std::byte> bytes;
};

inline constexpr const char* kAdUserAgent = "QuendixViewer";
inline constexpr const char* kAdEventPath = "/api/ads/event";
inline constexpr size_t kMaxAdEventsQueued = 64;

// The port text as a decimal conversion reads it (leading blanks skipped, digits up to the
// first other character); nothing without digits or outside 1..65535.
std::optional<int> parseAdPort(const std::string& text);
// A picture path the server may name: starts with "/" and holds no "@", "\", blank or
// control character.
bool isAdImagePath(const std::string& path);
// A link the browser may open: http or https (any case), no blank or control character, at
// most 2048 bytes.
bool isOpenableAdUrl(const std::string& url);
// {"adId":"…","eventType":"…","deviceCode":"…"}, values JSON-escaped, no blanks.
std::string adEventBody(const std::string& adId, const std::string& eventType,
                        const std::string& deviceCode);

class AdService {
 public:
  // Hands a picture to the GUI thread; false when it could not (the payload is then dropped
  // on the worker).
  using PostImage = std::function<bool(std::unique_ptr<AdImage>)>;
  // Reads the server fields; called on the GUI thread only.
  using ServerProvider = std::function<AdServer()>;

  AdService(std::unique_ptr<platform::HttpClient> http, PostImage post, ServerProvider server);
  // Aborts the transfers in flight and joins both workers.
  ~AdService();
  AdService(const AdService&) = delete;
  AdService& operator=(const AdService&) = delete;

  // GUI thread. Starts the download of `imagePath` on the configured server for request
  // `sequence`, replacing (and aborting) any earlier one. False, with nothing started, when
  // the path or the port is refused.
  bool requestImage(const std::string& imagePath, int32_t sequence);
  // GUI thread. Aborts the download in flight; its result is not posted.
  void cancelImage();
  // GUI thread. Queues one event for the configured server; dropped when the port is refused
  // or kMaxAdEventsQueued events wait already.
  void reportEvent(const std::string& adId, const std::string& eventType,
                   const std::string& deviceCode);

  // Connection limits of every request.
  static constexpr size_t kMaxImageBytes = 5 * 1024 * 1024;
  static constexpr int kConnectTimeoutMs = 10000;
  static constexpr int kTotalTimeoutMs = 30000;

 private:
  struct ImageJob {
    platform::HttpUrl url;
    int32_t sequence = 0;
    uint64_t generation = 0;
  };
  struct EventJob {
    platform::HttpUrl url;
    std::string body;
  };

  void downloadLoop(std::stop_token stop);
  void eventLoop(std::stop_token stop);
  platform::HttpOptions baseOptions() const;

  std::unique_ptr<platform::HttpClient> http_;
  PostImage post_;
  ServerProvider server_;

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<ImageJob> pendingImage_;
  uint64_t imageGeneration_ = 0;  // bumped by every request and cancel
  std::deque<EventJob> events_;

  // Last members: started after everything above exists, stopped and joined first.
  std::jthread downloader_;
  std::jthread eventSender_;
};

}  // namespace quendix::ui
