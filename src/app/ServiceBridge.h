#pragma once
// The GUI's end of the service bridge: finds whether the host service answers, connects to its
// socket, registers, reads its messages on a reader thread and hands each to the GUI thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "platform/gui/Task.h"

namespace quendix::platform {
class ServiceSocket;
}
namespace quendix::ui {
class UIRenderer;
}

namespace quendix::app {

// The service's state as the bridge sees it; the names are those of the log.
enum class ServiceState {
  kNotInstalled = 0,
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kUnknown = 5,
};
[[nodiscard]] const char* serviceStateName(ServiceState state);

class ServiceStateProbe {
 public:
  virtual ~ServiceStateProbe() = default;
  [[nodiscard]] virtual ServiceState probe() = 0;
};

// Asks the socket: no socket file → NOT_INSTALLED, refused → STOPPED, answers → RUNNING, any
// other failure → UNKNOWN. `path` empty: the runtime folder's socket.
class SocketServiceStateProbe final : public ServiceStateProbe {
 public:
  explicit SocketServiceStateProbe(std::string path = {}) : path_(std::move(path)) {}
  [[nodiscard]] ServiceState probe() override;

 private:
  std::string path_;
};

// The bridge. GUI thread, except send() (any thread) and the link thread it owns, which reads
// and cuts frames and posts them, and after a loss (or a first connection that failed) tries the
// service's socket again every `retryPeriod` until it answers, then registers again; it never
// touches the UI.
class ServiceBridge {
 public:
  struct Options {
    // Hands a task to the GUI thread; false when it was dropped.
    std::function<bool(platform::gui::Task)> post;
    // The renderer while it exists (status texts and their language), else null.
    std::function<ui::UIRenderer*()> ui;
    // Null: a SocketServiceStateProbe on `socketPath`.
    std::shared_ptr<ServiceStateProbe> probe;
    // Empty: the runtime folder's socket.
    std::string socketPath;
    // Between failed connection attempts.
    std::chrono::milliseconds attemptPause{500};
    // Between the link thread's attempts to reach a lost or absent service; zero: never.
    std::chrono::milliseconds retryPeriod{2000};
    // GUI thread: one received message (always an object); the loss of the connection; the
    // connection made again by the link thread (registered, before its first message).
    std::function<void(nlohmann::json&&)> onMessage;
    std::function<void()> onLost;
    std::function<void()> onReconnected;
  };

  explicit ServiceBridge(Options options);
  // Stops and joins the reader.
  ~ServiceBridge();
  ServiceBridge(const ServiceBridge&) = delete;
  ServiceBridge& operator=(const ServiceBridge&) = delete;

  // Stops the link thread, probes the service and makes the first attempt; connected, it
  // registers and starts the link thread reading. Otherwise the link thread makes the other
  // attempts the state allows (with their pauses; the GUI thread never waits for them), then
  // registers and reads, or retries when none succeeded; their status texts are posted.
  // Called while bridgeMode() is false.
  void connect();
  // The attempt loop alone: 30 / 10 / 6 attempts for START_PENDING / STOP_PENDING / RUNNING,
  // false at once for other states. Blocks for the attempts.
  bool openSocket(ServiceState state);
  // Any thread: one message as one frame; false when closed or the write failed.
  bool send(const nlohmann::json& message);
  [[nodiscard]] bool bridgeMode() const { return bridgeMode_.load(); }
  // Stops and joins the link thread (shutdown, or before a new one starts).
  void stopReader();

 private:
  struct Sink;
  void setStatus(const char* english, const char* turkish, bool warning = false);
  // Any thread: the same, posted to the GUI thread.
  void postStatus(const char* english, const char* turkish, bool warning);
  [[nodiscard]] static int attemptsFor(ServiceState state);
  // Attempt `attempt` of `attempts`: the socket kept on success; the line logged either way.
  bool attemptOnce(int attempt, int attempts, ServiceState state);
  // Attempts `first` to the last, pausing before each but the very first; false when none
  // succeeded or `stop` was requested meanwhile.
  bool openSocket(ServiceState state, const std::stop_token& stop, int first);
  [[nodiscard]] std::string socketPath() const;
  // Registration on a socket just opened: bridge mode on, "gui-register" and
  // "update-shared-config" sent.
  void registerGui();
  void startLink(std::shared_ptr<platform::ServiceSocket> socket);
  // The link thread: reads `socket` (null: none yet) until it is lost, then retries.
  void linkLoop(std::stop_token stop, std::shared_ptr<platform::ServiceSocket> socket);
  // False when stopped; true when the socket was lost.
  bool readUntilLost(const std::stop_token& stop,
                     const std::shared_ptr<platform::ServiceSocket>& socket);
  void onSocketLost(const std::shared_ptr<platform::ServiceSocket>& socket);

  Options options_;
  std::shared_ptr<Sink> sink_;
  std::mutex socketMutex_;
  std::shared_ptr<platform::ServiceSocket> socket_;
  std::atomic<bool> bridgeMode_{false};
  // The link thread's wait between retries; a stop request ends it at once.
  std::mutex retryMutex_;
  std::condition_variable_any retryWake_;
  std::jthread reader_;
};

}  // namespace quendix::app
