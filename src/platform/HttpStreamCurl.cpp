/*
 * Performs one blocking GET with libcurl and passes the body of a 200 answer to the caller's sink
 * as it arrives, without storing it. The write callback does the filtering: it checks the status,
 * announces the start once, enforces the size limit and then feeds the sink. The progress callback
 * polls for a stop. Afterwards the libcurl result and the flags left by the callbacks are merged
 * into one result for the caller.
 */
#include <curl/curl.h>

#include <mutex>

#include "platform/HttpStream.h"

namespace quendix::platform {
namespace {

// State shared by the callbacks for one transfer. The curl handle is included so that onWrite can
// ask for the status and length of the answer it is receiving.
struct Transfer {
  CURL* curl = nullptr;
  const HttpStreamOptions* options = nullptr;
  HttpStreamResult* result = nullptr;
  bool sinkRefused = false;
  bool started = false;
};

// Returns the byte count to go on; returning 0 for a non-empty piece makes libcurl end the
// transfer with a write error. An answer other than 200 that has no body can still finish with
// transportOk true, so callers must look at the status too.
size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  // Only a 200 answer's body is wanted; anything else (a redirect's page, an error page) ends
  // the transfer with its status kept.
  if (status != 200) return 0;
  if (!t->started) {
    t->started = true;
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) {
      length = -1;
    }
    if (t->options->onStart) t->options->onStart(static_cast<int64_t>(length));
  }
  // Checked before the sink runs, so the sink never gets more than the limit. A piece is passed
  // whole or not at all: with a limit of 1048576 and 1048000 bytes passed, a piece of 1000 is
  // refused.
  if (t->result->bodyBytes + bytes > t->options->maxBodyBytes) {
    t->result->tooLarge = true;
    return 0;
  }
  if (t->options->sink && !t->options->sink(std::string_view(data, bytes))) {
    t->sinkRefused = true;
    return 0;
  }
  // Counted only after the sink accepts, so a refused piece is not part of bodyBytes.
  t->result->bodyBytes += bytes;
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->abort && t->options->abort()) {
    t->result->aborted = true;
    return 1;
  }
  return 0;
}

}  // namespace

HttpStreamResult httpGetStream(const HttpUrl& target, const HttpStreamOptions& options) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpStreamResult result;
  if (target.scheme != "http" && target.scheme != "https") {
    result.error = "unsupported scheme";
    return result;
  }
  CURL* c = curl_easy_init();
  CURLU* url = curl_url();
  curl_slist* connectTo = nullptr;
  if (c == nullptr || url == nullptr) {
    // Either of the two may have been created, so each is freed on its own.
    if (c != nullptr) curl_easy_cleanup(c);
    if (url != nullptr) curl_url_cleanup(url);
    result.error = "out of memory";
    return result;
  }
  if (curl_url_set(url, CURLUPART_SCHEME, target.scheme.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_HOST, target.host.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_PORT, target.port.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url, CURLUPART_PATH, target.path.c_str(), 0) != CURLUE_OK) {
    curl_easy_cleanup(c);
    curl_url_cleanup(url);
    result.error = "malformed address";
    return result;
  }
  Transfer transfer{c, &options, &result};
  curl_easy_setopt(c, CURLOPT_CURLU, url);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct: environment proxies are ignored
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
  if (!options.connectTo.empty()) {
    // libcurl keeps a pointer to this list, so it is freed only after the easy handle is gone.
    connectTo = curl_slist_append(nullptr, options.connectTo.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo);
  }
  if (!options.userAgent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  // There is no limit on the total time, so a large download may take as long as it needs while it
  // keeps moving. With the defaults it ends after 60 seconds below 1 byte per second.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.lowSpeedTime.count()));
  // Stops an answer whose announced length is too large before the sink sees a byte; onWrite
  // counts the rest.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);

  const CURLcode code = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
  curl_off_t length = -1;
  if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
    result.contentLength = length;
  }
  if (code == CURLE_FILESIZE_EXCEEDED) result.tooLarge = true;
  // libcurl reports a connect timeout with the same code. A non-zero status shows that an answer
  // had begun, so a failed connect is not called stalled.
  if (code == CURLE_OPERATION_TIMEDOUT && result.status != 0) result.stalled = true;
  // libcurl reports a refusing sink only as a write error; the flag tells it apart from a size or
  // status stop.
  if (transfer.sinkRefused) result.aborted = true;
  if (code != CURLE_OK) {
    // Pieces already handed to the sink cannot be taken back, so after an error the caller must
    // treat what it holds as incomplete.
    result.error = curl_easy_strerror(code);
  } else {
    result.transportOk = true;
  }
  // The easy handle goes first, as it still refers to the address and the connect list.
  curl_easy_cleanup(c);
  curl_url_cleanup(url);
  if (connectTo != nullptr) curl_slist_free_all(connectTo);
  return result;
}

}  // namespace quendix::platform
