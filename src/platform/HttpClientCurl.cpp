/*
 * Runs one blocking libcurl transfer per call and collects the answer in memory. GET and POST
 * share one routine that builds the address from its parts, sets the options and performs the
 * transfer on the calling thread. While it runs, libcurl calls back to append body bytes and to
 * poll the abort predicate; both callbacks reach the options and the response through a small
 * shared struct. No handle outlives its call, so calls share nothing but libcurl's global setup.
 */
#include <curl/curl.h>

#include <mutex>

#include "platform/HttpClient.h"

namespace quendix::platform {
namespace {

// The first caller does the global setup and concurrent callers wait for it, so no handle is
// created before it is done.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Handed to both callbacks as their user pointer. It borrows the options and the response, which
// must outlive the transfer.
struct Transfer {
  const HttpOptions* options = nullptr;
  HttpResponse* response = nullptr;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  // Checked before appending, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, a piece of 2 is taken and a piece of 3 ends the transfer.
  if (t->response->body.size() + bytes > t->options->maxBodyBytes) {
    t->response->tooLarge = true;
    return 0;  // stops the transfer
  }
  t->response->body.append(data, bytes);
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->options->abort && t->options->abort()) {
    t->response->aborted = true;
    // A non-zero return makes libcurl give up the transfer with an error.
    return 1;
  }
  return 0;
}

// Frees whatever was created on each way out of a request. The easy handle goes first, because it
// still refers to the address and the header list.
struct Handles {
  CURL* curl = nullptr;
  CURLU* url = nullptr;
  curl_slist* headers = nullptr;
  ~Handles() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    if (url != nullptr) curl_url_cleanup(url);
    if (headers != nullptr) curl_slist_free_all(headers);
  }
};

class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient() { initCurlOnce(); }

  HttpResponse get(const HttpUrl& url, const HttpOptions& options) override {
    return perform(url, nullptr, options);
  }
  HttpResponse post(const HttpUrl& url, std::string_view body,
                    const HttpOptions& options) override {
    return perform(url, &body, options);
  }

 private:
  static HttpResponse perform(const HttpUrl& target, const std::string_view* body,
                              const HttpOptions& options) {
    HttpResponse response;
    if (target.scheme != "http" && target.scheme != "https") {
      response.error = "unsupported scheme";
      return response;
    }
    Handles h;
    h.curl = curl_easy_init();
    h.url = curl_url();
    if (h.curl == nullptr || h.url == nullptr) {
      response.error = "out of memory";
      return response;
    }
    if (curl_url_set(h.url, CURLUPART_SCHEME, target.scheme.c_str(), 0) != CURLUE_OK ||
        curl_url_set(h.url, CURLUPART_HOST, target.host.c_str(), 0) != CURLUE_OK ||
        curl_url_set(h.url, CURLUPART_PORT, target.port.c_str(), 0) != CURLUE_OK ||
        curl_url_set(h.url, CURLUPART_PATH, target.path.c_str(), 0) != CURLUE_OK) {
      response.error = "malformed address";
      return response;
    }
    for (const std::string& line : options.headers) {
      // On failure the append returns null and leaves the old list intact, so h.headers is
      // replaced only after the check and the old list still gets freed.
      curl_slist* next = curl_slist_append(h.headers, line.c_str());
      if (next == nullptr) {
        response.error = "out of memory";
        return response;
      }
      h.headers = next;
    }
    Transfer transfer{&options, &response};
    CURL* c = h.curl;
    curl_easy_setopt(c, CURLOPT_CURLU, h.url);
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");  // direct: environment proxies are ignored
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    if (!options.userAgent.empty()) {
      curl_easy_setopt(c, CURLOPT_USERAGENT, options.userAgent.c_str());
    }
    if (h.headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, h.headers);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(options.totalTimeout.count()));
    // Refuses an announced length above the limit before the body is read; onWrite covers answers
    // that announce none. libcurl takes 0 as no limit, but onWrite then still refuses the first
    // byte.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.maxBodyBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Without this libcurl never calls the progress function, and the abort predicate would go
    // unpolled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    if (body != nullptr) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
      // The body is neither copied nor zero-terminated, so its size must be given, and the
      // caller's bytes must stay in place until the transfer ends.
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    } else {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
      // An https request may only be redirected to https; an http request may also move up to
      // https.
      curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                       target.scheme == "https" ? "https" : "http,https");
    }

    CURLcode result = curl_easy_perform(c);
    // Read even after a failure, so a transfer cut off midway can show status 200 with transportOk
    // false. In turn, a complete 404 answer has transportOk true.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    curl_off_t length = -1;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK) {
      response.contentLength = length;
    }
    // An announced length over the limit ends the transfer without onWrite setting the flag, so it
    // is set here.
    if (result == CURLE_FILESIZE_EXCEEDED) response.tooLarge = true;
    if (result != CURLE_OK) {
      response.error = curl_easy_strerror(result);
      // A partial body is dropped, so a caller never takes it for a whole one.
      response.body.clear();
      return response;
    }
    response.transportOk = true;
    return response;
  }
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient() { return std::make_unique<CurlHttpClient>(); }

}  // namespace quendix::platform
