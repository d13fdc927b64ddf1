/*
 * Sends a problem report without holding up the caller. startDiagnosticReport puts a job on a
 * BackgroundTasks registry, whose worker thread runs sendDiagnosticReport: it gathers settings,
 * environment overrides and connection facts, builds the report and hands it to
 * uploadDiagnosticReport for the POST. The outcome travels back through the caller's poster. One
 * stop token runs through the whole chain, so a shutdown aborts the transfer and also drops the
 * outcome. The registry's task list and stop flag are shared between threads under one mutex.
 */
#include "app/DiagnosticUpload.h"

#include <unistd.h>

#include <exception>

#include "foundation/AppSettings.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "platform/HttpClient.h"

#ifndef QUENDIX_DIAG_UPLOAD_TOKEN
#define QUENDIX_DIAG_UPLOAD_TOKEN ""
#endif

namespace quendix::app {
namespace {

constexpr const char* kTag = "Diagnostics";

std::string envString(const platform::Env& env, const char* name) {
  return env.get(name).value_or(std::string());
}

// gethostname may fill at most 255 of the 256 zeroed bytes, so even a name cut short ends in a
// null. A failure gives an empty string.
std::string computerName() {
  char buffer[256] = {};
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace

// The stop flag is tested under the lock that stopAndJoin holds to set it, so a task is either in
// the list before the swap and gets joined, or is refused. Finished threads are reaped here, as no
// timer does it.
bool BackgroundTasks::start(std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return false;
  reapFinishedLocked();
  // Owned by both the list entry and the thread, and set after the task has returned, so a true
  // flag means the thread is about to end.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Entry{std::jthread([task = std::move(task), done](std::stop_token stop) {
                           task(stop);
                           *done = true;
                         }),
                         done});
  return true;
}

// The caller holds mutex_. Joining under the lock is short, since a done thread has no work left.
void BackgroundTasks::reapFinishedLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void BackgroundTasks::stopAndJoin() {
  std::list<Entry> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (Entry& entry : tasks_) entry.thread.request_stop();
    // Emptied under the lock but joined outside it: a task calling start or running meanwhile
    // would otherwise wait for a lock held by the thread that waits for it.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: each transfer aborts within about a second of the stop
}

size_t BackgroundTasks::running() const {
  std::lock_guard lock(mutex_);
  size_t count = 0;
  for (const Entry& entry : tasks_) count += entry.done->load() ? 0 : 1;
  return count;
}

std::string builtInDiagnosticToken() { return QUENDIX_DIAG_UPLOAD_TOKEN; }

bool uploadDiagnosticReport(const std::string& endpoint, const std::string& token,
                            bool tokenAllowedInClear, const DiagnosticReport& report,
                            std::string& response, std::string& error,
                            const DiagnosticUploadConfig& config, std::stop_token stop) {
  ParsedEndpoint target;
  if (!parseEndpointUrl(endpoint, target, error)) return false;
  // Made once for both body and header: it comes from the clock, so a second call could give
  // another stamp, and the server could not split the parts.
  const std::string boundary = multipartBoundary(*config.clock);
  const std::string body = buildMultipartBody(report, boundary);
  platform::HttpOptions options;
  options.userAgent = "QuendixDiagnostics/1.0";
  options.headers.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  if (!token.empty() && (target.https || tokenAllowedInClear)) {
    options.headers.push_back("X-Quendix-Diagnostics-Token: " + token);
  }
  // An Expect header without a value keeps libcurl from waiting for a 100-continue answer before
  // it sends the body.
  options.headers.push_back("Expect:");
  options.totalTimeout = config.timeout;
  options.maxBodyBytes = 64 * 1024;
  options.abort = [stop] { return stop.stop_requested(); };
  std::unique_ptr<platform::HttpClient> own;
  platform::HttpClient* http = config.http;
  if (http == nullptr) {
    own = platform::makeHttpClient();
    http = own.get();
  }
  const platform::HttpUrl url{target.https ? "https" : "http", target.host,
                              std::to_string(target.port), target.path};
  const platform::HttpResponse answer = http->post(url, body, options);
  // Appended before the checks below, so the caller has the server's text for its log after a
  // refusal too.
  response += answer.body;
  if (!answer.transportOk) {
    error = "HttpSendRequest failed";
    return false;
  }
  error = uploadStatusError(answer.status, answer.body);
  return error.empty();
}

DiagnosticOutcome sendDiagnosticReport(const DiagnosticReportJob& job,
                                       const DiagnosticUploadConfig& config, std::stop_token stop) {
  DiagnosticOutcome outcome;
  outcome.english = job.english;
  outcome.role = job.role;
  try {
    AppSettings settings;
    const std::string host = serverHostOrDefault(settings.data.serverHost);
    const std::string port = serverPortOrDefault(settings.data.serverPort);
    // An endpoint named in the environment replaces the one built from the settings, and also lets
    // the token go over plain http (the third argument of the upload call).
    const std::string chosen = envString(*config.env, "QUENDIX_DIAG_REPORT_ENDPOINT");
    outcome.endpoint = chosen.empty() ? diagnosticEndpoint(host, port) : chosen;
    std::string token = envString(*config.env, "QUENDIX_DIAG_UPLOAD_TOKEN");
    if (token.empty()) token = builtInDiagnosticToken();

    DiagnosticReportInput input;
    input.source = job.source;
    input.role = job.role;
    input.message = job.message.empty() ? std::string(kDefaultReportMessage) : job.message;
    input.deviceId = loadOrCreateDeviceId();
    // The JSON library throws when it writes out a string that is not UTF-8, so one odd host name
    // would cost the whole report.
    input.deviceName =
        validUtf8(settings.data.nickname.empty() ? computerName() : settings.data.nickname);
    input.route = job.context.route;
    input.profileTier = job.context.profileTier;
    input.bitrateMbps = job.context.bitrateMbps;
    input.rttMs = job.context.rttMs;
    const DiagnosticReport report = buildDiagnosticReport(
        input, config.logPaths ? config.logPaths() : diagnosticLogPaths(), *config.clock);
    outcome.ok = uploadDiagnosticReport(outcome.endpoint, token, !chosen.empty(), report,
                                        outcome.response, outcome.error, config, stop);
  } catch (const std::exception& e) {
    outcome.ok = false;
    outcome.error = std::string("report failed: ") + e.what();
  } catch (...) {
    outcome.ok = false;
    outcome.error = "report failed";
  }
  QLOG(1, kTag, "manual report role=%s ok=%d endpoint=%s response=%s error=%s",
       outcome.role.c_str(), outcome.ok ? 1 : 0, logSafe(outcome.endpoint).c_str(),
       logSafe(outcome.response).c_str(), logSafe(outcome.error).c_str());
  return outcome;
}

void startDiagnosticReport(BackgroundTasks& tasks, DiagnosticReportJob job,
                           std::function<bool(std::function<void()>)> post,
                           std::function<void(const DiagnosticOutcome&)> done,
                           DiagnosticUploadConfig config) {
  if (job.message.empty()) job.message = kDefaultReportMessage;
  const bool started =
      tasks.start([job = std::move(job), post = std::move(post), done = std::move(done),
                   config = std::move(config)](std::stop_token stop) {
        const DiagnosticOutcome outcome = sendDiagnosticReport(job, config, stop);
        // Once a stop is requested the GUI side may be going away, so the outcome is dropped.
        // Otherwise done and outcome are copied into the posted call, which can run after this
        // worker's task is gone.
        if (stop.stop_requested() || !post || !done) return;
        (void)post([done, outcome] { done(outcome); });
      });
  if (!started) QLOG(1, kTag, "manual report not started: shutting down");
}

}  // namespace quendix::app
