#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/LogLimit.h"
#include "net/ServiceMessages.h"

namespace quendix::platform {
class CrossProcessLock;
class ServiceSocket;
}  // namespace quendix::platform

namespace quendix::service {

// The service's end of the GUI bridge: listens on the socket in the runtime folder, admits GUIs
// of this user only, keeps one registered GUI (a new registration replaces the old connection)
// and writes the host's messages to it from a thread of its own. Host callbacks may call
// sendToGui() under host locks: it only queues.
class GuiBridge {
 public:
  static constexpr size_t kQueueLimit = 1000;
  // Connections that have not registered yet; the registered GUI's does not count, so idle
  // connections never lock it out, and each has kRegisterTimeout to register. When they are
  // all taken, a newcomer pushes out the oldest waiting connection of the process holding
  // the most, unless that is its own process: a process that reconnects at once cannot keep
  // another (the real GUI) from getting in.
  static constexpr size_t kMaxPendingConnections = 8;
  static constexpr std::chrono::milliseconds kRegisterTimeout{10000};

  // Called on a connection's reader thread; the service hands each to its worker.
  struct Actions {
    // A GUI registered (after the old one was dropped): send it the state and the replay.
    std::function<void(int64_t pid)> onRegistered;
    std::function<void(const net::ApprovalResponseMessage&)> onApprovalResponse;
    std::function<void(const net::SessionControlMessage&)> onSessionControl;
    std::function<void(std::vector<std::string> codes)> onQueryPresence;
    std::function<void()> onUpdateSharedConfig;
    std::function<void()> onAllowInputBlock;  // "allow-input-block"
  };

  // `socketPath` empty: the runtime folder's socket.
  explicit GuiBridge(Actions actions, std::string socketPath = {},
                     std::chrono::milliseconds registerTimeout = kRegisterTimeout);
  ~GuiBridge();
  GuiBridge(const GuiBridge&) = delete;
  GuiBridge& operator=(const GuiBridge&) = delete;

  // Takes the folder's lock (so that a stale socket is removed only by its owner), listens and
  // starts the threads. False with the reason when the socket cannot be served.
  bool start(std::string& error);
  // Closes every connection and joins every thread. Repeatable.
  void stop();

  // Any thread, never blocks: queues `message` for the registered GUI. False when no GUI is
  // registered or the queue overflowed (that GUI's connection is then dropped).
  bool sendToGui(const nlohmann::json& message);
  [[nodiscard]] bool guiRegistered() const;
  [[nodiscard]] const std::string& socketPath() const { return path_; }

 private:
  struct Connection;
  void acceptLoop();
  void readLoop(std::shared_ptr<Connection> connection);
  void writeLoop(std::stop_token stop);
  void handle(const std::shared_ptr<Connection>& connection, const nlohmann::json& message);
  void dropConnection(const std::shared_ptr<Connection>& connection);
  void reapFinished();
  // Under mutex_: whether `newcomer` may wait to register; `pushedOut` is then the waiting
  // connection that makes room for it (to be shut down), if one must.
  bool admitLocked(const std::shared_ptr<Connection>& newcomer,
                   std::shared_ptr<Connection>& pushedOut);
  void watchLoop(std::stop_token stop);

  Actions actions_;
  std::string path_;
  std::unique_ptr<platform::CrossProcessLock> lock_;
  std::unique_ptr<platform::ServiceSocket> listener_;
  std::thread acceptThread_;
  std::jthread writer_;
  std::jthread watchdog_;
  const std::chrono::milliseconds registerTimeout_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::list<std::shared_ptr<Connection>> connections_;
  std::shared_ptr<Connection> registered_;
  std::deque<std::vector<uint8_t>> queue_;
  bool stopping_ = false;
  bool started_ = false;
  // Lines a same-user process can cause at any rate (acceptLoop's thread).
  LogLimit refusedLog_;
  LogLimit pushedOutLog_;
};

}  // namespace quendix::service
