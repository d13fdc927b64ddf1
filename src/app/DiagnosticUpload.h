#pragma once
// Sending a problem report: each report runs as a task of a BackgroundTasks registry that
// stops and joins its tasks at shutdown; the outcome comes back to the GUI thread through the
// caller's poster, where the result box is shown.
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "app/DiagnosticReport.h"
#include "platform/Clock.h"
#include "platform/Env.h"

namespace quendix::platform {
class HttpClient;
}

namespace quendix::app {

// Worker tasks that belong to the process: each gets a stop token; the destructor (or
// stopAndJoin) asks them all to stop and joins them. Any thread may start a task.
class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { stopAndJoin(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  // False once stopAndJoin has begun (the task is then not run).
  bool start(std::function<void(std::stop_token)> task);
  void stopAndJoin();
  [[nodiscard]] size_t running() const;

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void reapFinishedLocked();

  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::list<Entry> tasks_;
};

struct DiagnosticReportJob {
  std::string role;    // "host" or "viewer"
  std::string source;  // "manual_host" or "manual_viewer"
  std::string message;
  bool english = true;
  DiagContext context;
};

struct DiagnosticOutcome {
  bool ok = false;
  bool english = true;
  std::string role;
  std::string endpoint;
  std::string response;
  std::string error;
};

// Where a report goes and what it may carry; tests replace each part.
struct DiagnosticUploadConfig {
  const platform::Env* env = &platform::systemEnv();
  const platform::Clock* clock = &platform::systemClock();
  // Null: a fresh libcurl client per report.
  platform::HttpClient* http = nullptr;
  // Null: the logger's three files.
  std::function<std::vector<std::string>()> logPaths;
  std::chrono::milliseconds timeout{30000};
};

// The token of the build setting QUENDIX_DIAG_UPLOAD_TOKEN; "" when the build has none.
std::string builtInDiagnosticToken();

// Posts the report; true for a 2xx answer. The token header is sent only over https or to an
// endpoint the environment named, never in the clear to the default one.
bool uploadDiagnosticReport(const std::string& endpoint, const std::string& token,
                            bool tokenAllowedInClear, const DiagnosticReport& report,
                            std::string& response, std::string& error,
                            const DiagnosticUploadConfig& config, std::stop_token stop = {});

// The whole report on the calling thread: settings, endpoint, token, facts, build, upload and
// its log line. Never throws.
DiagnosticOutcome sendDiagnosticReport(const DiagnosticReportJob& job,
                                       const DiagnosticUploadConfig& config,
                                       std::stop_token stop = {});

// GUI thread. Starts the report on `tasks`; `post` hands the outcome to the GUI thread, where
// `done` runs (it shows the box). An empty message becomes "Manual diagnostic report".
void startDiagnosticReport(BackgroundTasks& tasks, DiagnosticReportJob job,
                           std::function<bool(std::function<void()>)> post,
                           std::function<void(const DiagnosticOutcome&)> done,
                           DiagnosticUploadConfig config = {});

}  // namespace quendix::app
