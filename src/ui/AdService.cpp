/*
 * Checks advertisement paths, links and ports, and moves pictures and events over HTTP on two
 * worker threads. The public calls build the URL, put a job under the mutex and wake the workers,
 * which take a job out and run its transfer without holding the lock. Pictures share a single slot
 * and a generation number: a newer request or a cancel raises the number, and the worker compares
 * it with its job's copy to see whether the result is still wanted. Events go through a queue in
 * order of arrival.
 */
#include "ui/AdService.h"

#include <climits>
#include <nlohmann/json.hpp>

namespace quendix::ui {
namespace {

// The unsigned parameter matters: bytes from 0x80 up, as in UTF-8 text, pass, whereas as negative
// signed chars they would count as control characters.
bool isBlankOrControl(unsigned char c) { return c <= 0x20 || c == 0x7F; }

// Returns the value with its quotes. Invalid UTF-8 is replaced instead of throwing, which the
// default error handler would do.
std::string jsonString(const std::string& value) {
  return nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Only `text` is folded to lower case, so `prefix` must be given in lower case.
bool startsWithNoCase(const std::string& text, const char* prefix) {
  size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return false;
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::optional<platform::HttpUrl> serverUrl(const AdServer& server, const std::string& path) {
  std::optional<int> port = parseAdPort(server.port);
  if (!port || server.host.empty()) return std::nullopt;
  // The port is written back from the parsed number, so " +0443x" becomes "443".
  return platform::HttpUrl{server.useTls ? "https" : "http", server.host, std::to_string(*port),
                           path};
}

}  // namespace

std::optional<int> parseAdPort(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  int64_t value = 0;
  bool digits = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    digits = true;
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so the next multiplication starts from at most INT32_MAX and a
    // long run of digits cannot overflow the 64-bit value.
    if (value > INT32_MAX) return std::nullopt;
  }
  if (!digits || value < 1 || value > 65535) return std::nullopt;
  return static_cast<int>(value);
}

bool isAdImagePath(const std::string& path) {
  if (path.empty() || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c == '@' || c == '\\' || isBlankOrControl(c)) return false;
  }
  return true;
}

bool isOpenableAdUrl(const std::string& url) {
  if (url.size() > 2048) return false;
  if (!startsWithNoCase(url, "http://") && !startsWithNoCase(url, "https://")) return false;
  for (unsigned char c : url) {
    if (isBlankOrControl(c)) return false;
  }
  return true;
}

std::string adEventBody(const std::string& adId, const std::string& eventType,
                        const std::string& deviceCode) {
  // Assembled by hand: the member order is fixed, and an object dump would sort the keys.
  return "{\"adId\":" + jsonString(adId) + ",\"eventType\":" + jsonString(eventType) +
         ",\"deviceCode\":" + jsonString(deviceCode) + "}";
}

AdService::AdService(std::unique_ptr<platform::HttpClient> http, PostImage post,
                     ServerProvider server)
    : http_(std::move(http)),
      post_(std::move(post)),
      server_(std::move(server)),
      downloader_([this](std::stop_token stop) { downloadLoop(stop); }),
      eventSender_([this](std::stop_token stop) { eventLoop(stop); }) {}

AdService::~AdService() {
  // Both workers are asked to stop before either is joined, so their transfers wind down side by
  // side.
  downloader_.request_stop();
  eventSender_.request_stop();
  {
    std::lock_guard lock(mutex_);
    // Makes a download that has already passed its stop check fail the generation check that comes
    // before posting.
    ++imageGeneration_;
  }
  wake_.notify_all();
  // The jthreads join as members; their transfers see the stop request within a second.
}

platform::HttpOptions AdService::baseOptions() const {
  platform::HttpOptions options;
  options.userAgent = kAdUserAgent;
  options.connectTimeout = std::chrono::milliseconds(kConnectTimeoutMs);
  options.totalTimeout = std::chrono::milliseconds(kTotalTimeoutMs);
  options.maxBodyBytes = kMaxImageBytes;
  return options;
}

bool AdService::requestImage(const std::string& imagePath, int32_t sequence) {
  if (!isAdImagePath(imagePath)) return false;
  // The provider is called before the mutex is taken, and a refused address returns before the
  // generation changes, so an earlier download then carries on.
  AdServer server = server_ ? server_() : AdServer{};
  std::optional<platform::HttpUrl> url = serverUrl(server, imagePath);
  if (!url) return false;
  {
    std::lock_guard lock(mutex_);
    ++imageGeneration_;
    // Overwrites a job the worker has not taken yet; one already running notices the new
    // generation through its abort callback.
    pendingImage_ = ImageJob{std::move(*url), sequence, imageGeneration_};
  }
  // Both workers wait on this one condition variable with different predicates, so waking just one
  // could reach the wrong thread.
  wake_.notify_all();
  return true;
}

void AdService::cancelImage() {
  {
    std::lock_guard lock(mutex_);
    ++imageGeneration_;
    // Drops a job still waiting in the slot, while the raised generation stops one that has
    // already been taken.
    pendingImage_.reset();
  }
  wake_.notify_all();
}

void AdService::reportEvent(const std::string& adId, const std::string& eventType,
                            const std::string& deviceCode) {
  AdServer server = server_ ? server_() : AdServer{};
  std::optional<platform::HttpUrl> url = serverUrl(server, kAdEventPath);
  if (!url) return;
  {
    std::lock_guard lock(mutex_);
    // When the queue is full the new event is the one dropped; those already waiting keep their
    // places.
    if (events_.size() >= kMaxAdEventsQueued) return;
    events_.push_back(EventJob{std::move(*url), adEventBody(adId, eventType, deviceCode)});
  }
  wake_.notify_all();
}

void AdService::downloadLoop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    ImageJob job;
    {
      std::unique_lock lock(mutex_);
      // The wait returns the predicate's value, so it is false only when a stop was requested and
      // the slot is empty.
      if (!wake_.wait(lock, stop, [this] { return pendingImage_.has_value(); })) return;
      job = std::move(*pendingImage_);
      pendingImage_.reset();
    }
    platform::HttpOptions options = baseOptions();
    const uint64_t generation = job.generation;
    // The callback locks the mutex itself, so the transfer must run with it released; holding it
    // here would deadlock.
    options.abort = [this, &stop, generation] {
      if (stop.stop_requested()) return true;
      std::lock_guard lock(mutex_);
      return imageGeneration_ != generation;
    };
    platform::HttpResponse response = http_->get(job.url, options);
    if (response.aborted || stop.stop_requested()) continue;
    auto image = std::make_unique<AdImage>();
    image->sequence = job.sequence;
    // Only a whole 200 answer is a picture; anything else posts no bytes, which ends the wait.
    if (response.transportOk && response.status == 200 && !response.tooLarge) {
      const auto* data = reinterpret_cast<const std::byte*>(response.body.data());
      image->bytes.assign(data, data + response.body.size());
    }
    {
      std::lock_guard lock(mutex_);
      // Catches a request replaced or cancelled after the transfer ended, when the abort callback
      // can no longer report it.
      if (imageGeneration_ != generation) continue;  // replaced or cancelled meanwhile
    }
    if (post_) (void)post_(std::move(image));
  }
}

void AdService::eventLoop(std::stop_token stop) {
  // The stop request is tested before the queue, so events still waiting at shutdown are not sent.
  while (!stop.stop_requested()) {
    EventJob job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [this] { return !events_.empty(); })) return;
      // The event leaves the queue before it is sent and the result is ignored, so each one is
      // posted at most once by this loop.
      job = std::move(events_.front());
      events_.pop_front();
    }
    platform::HttpOptions options = baseOptions();
    options.maxBodyBytes = 64 * 1024;  // the answer is not read
    options.headers = {"Content-Type: application/json", "Accept:", "Expect:"};
    options.abort = [&stop] { return stop.stop_requested(); };
    (void)http_->post(job.url, job.body, options);
  }
}

}  // namespace quendix::ui
