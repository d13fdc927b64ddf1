/*
 * Keeps the GUI connected to the host service over a local socket. connect() probes the service on
 * the GUI thread and makes the first attempt there; a link thread then does the remaining
 * attempts, the reading and the reconnecting. What that thread learns travels back as tasks given
 * to options_.post, which hold a weak reference to the Sink and do nothing once the bridge has
 * released it. socketMutex_ guards the socket_ pointer shared by send() and the link thread, while
 * reads and writes use copies of it after the lock is released.
 */
#include "app/ServiceBridge.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/Logger.h"
#include "net/ServiceMessages.h"
#include "platform/ServiceSocket.h"
#include "ui/UIRenderer.h"

namespace quendix::app {

namespace {
constexpr const char* kTag = "Quendix";
constexpr const char* kReaderTag = "Capture";
}  // namespace

// What the link thread's posts reach; released by the bridge, so a post that runs after the
// bridge is gone finds nothing.
struct ServiceBridge::Sink {
  std::function<void(nlohmann::json&&)> onMessage;
  std::function<void()> onLost;
  std::function<void()> onReconnected;
  std::function<ui::UIRenderer*()> ui;
};

const char* serviceStateName(ServiceState state) {
  switch (state) {
    case ServiceState::kNotInstalled:
      return "NOT_INSTALLED";
    case ServiceState::kStopped:
      return "STOPPED";
    case ServiceState::kStartPending:
      return "START_PENDING";
    case ServiceState::kStopPending:
      return "STOP_PENDING";
    case ServiceState::kRunning:
      return "RUNNING";
    case ServiceState::kUnknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

// The trial connection closes again when `socket` goes out of scope; the bridge opens its own
// afterwards.
ServiceState SocketServiceStateProbe::probe() {
  const std::string path = path_.empty() ? platform::serviceSocketPath() : path_;
  if (path.empty()) return ServiceState::kUnknown;
  int err = 0;
  auto socket = platform::ServiceSocket::connect(path, err, platform::PeerRule::kSameUserOrRoot);
  if (socket) return ServiceState::kRunning;
  switch (err) {
    case ENOENT:
      return ServiceState::kNotInstalled;
    case ECONNREFUSED: {
      // Refused by a socket file nobody listens on; anything else in its place is not ours.
      struct stat st {};
      // lstat() does not follow a symbolic link, so a link at this path gives kUnknown even when
      // it leads to a socket.
      return ::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) ? ServiceState::kStopped
                                                                     : ServiceState::kUnknown;
    }
    case EPERM:
      // Something answers; the attempts will refuse it and say so.
      return ServiceState::kRunning;
    default:
      return ServiceState::kUnknown;
  }
}

// The Sink copies the callbacks out of options_, which is declared before sink_ and so is already
// filled. Moving them would empty options_.ui, which setStatus() still calls.
ServiceBridge::ServiceBridge(Options options)
    : options_(std::move(options)),
      sink_(std::make_shared<Sink>(
          Sink{options_.onMessage, options_.onLost, options_.onReconnected, options_.ui})) {
  if (!options_.probe) {
    options_.probe = std::make_shared<SocketServiceStateProbe>(options_.socketPath);
  }
}

// The join comes first because the link thread uses this object's members. Releasing sink_ then
// turns tasks still queued into no-ops.
ServiceBridge::~ServiceBridge() {
  stopReader();
  sink_.reset();
  std::lock_guard lock(socketMutex_);
  socket_.reset();
}

void ServiceBridge::setStatus(const char* english, const char* turkish, bool warning) {
  ui::UIRenderer* ui = options_.ui ? options_.ui() : nullptr;
  if (ui == nullptr) return;
  if (warning) {
    ui->setStatusWarning(english, turkish);
  } else {
    ui->setStatusText(english, turkish);
  }
}

std::string ServiceBridge::socketPath() const {
  return options_.socketPath.empty() ? platform::serviceSocketPath() : options_.socketPath;
}

void ServiceBridge::connect() {
  // A link thread still retrying would race this attempt for the socket.
  stopReader();
  const ServiceState state = options_.probe->probe();
  QLOG(1, kTag, "Service status: %s", serviceStateName(state));
  switch (state) {
    case ServiceState::kNotInstalled:
      QLOG(1, kTag, "Service not installed — host mode unavailable");
      setStatus("Host mode requires the Quendix service", "Host modu için servis gerekli", true);
      // Without a socket the link thread first waits retryPeriod, then tries the path again, so a
      // service that appears later is found without another connect().
      startLink(nullptr);
      return;
    case ServiceState::kStopped:
      QLOG(1, kTag, "Service stopped — host mode unavailable");
      setStatus("Quendix service stopped", "Servis durdurulmuş", true);
      startLink(nullptr);
      return;
    case ServiceState::kStartPending:
      setStatus("Service starting...", "Servis başlatılıyor...");
      break;
    default:
      setStatus("Connecting to service...", "Servise bağlanılıyor...");
      break;
  }
  const int attempts = attemptsFor(state);
  // The first attempt right here: a local socket answers at once or not at all.
  if (attempts > 0 && attemptOnce(1, attempts, state)) {
    // Done before the link thread starts: that thread clears bridgeMode_ on a loss, and a
    // registration running later could set it again for a dead connection.
    registerGui();
    std::shared_ptr<platform::ServiceSocket> socket;
    {
      std::lock_guard lock(socketMutex_);
      socket = socket_;
    }
    if (socket) startLink(std::move(socket));
    setStatus("Connecting...", "Bağlanıyor...");
    return;
  }
  // Of the counts attemptsFor() gives, just 0 gets here, for kUnknown; the other states have
  // returned above or allow at least 6.
  if (attempts <= 1) {
    QLOG(1, kTag, "Service bridge unavailable (svc=%s) — host mode disabled",
         serviceStateName(state));
    setStatus("Service bridge unavailable", "Servis bağlantısı kurulamadı", true);
    startLink(nullptr);
    return;
  }
  // The rest pause between tries (up to 29 of them): they run on the link thread, and the GUI
  // thread hears of the outcome through posted status texts.
  reader_ = std::jthread([this, state](std::stop_token stop) {
    // Attempt 1 was made above, so this begins at 2, with a pause. For kRunning that leaves
    // attempts 2 to 6.
    if (!openSocket(state, stop, 2)) {
      if (stop.stop_requested()) return;
      QLOG(1, kTag, "Service bridge unavailable (svc=%s) — host mode disabled",
           serviceStateName(state));
      postStatus("Service bridge unavailable", "Servis bağlantısı kurulamadı", true);
      // Called directly, since startLink() would assign reader_ from the very thread it owns, and
      // that assignment joins the old thread: it would wait for itself.
      if (options_.retryPeriod.count() > 0) linkLoop(std::move(stop), nullptr);
      return;
    }
    registerGui();
    std::shared_ptr<platform::ServiceSocket> socket;
    {
      std::lock_guard lock(socketMutex_);
      socket = socket_;
    }
    postStatus("Connecting...", "Bağlanıyor...", false);
    if (socket) linkLoop(std::move(stop), std::move(socket));
  });
}

// The texts are captured as bare pointers and read when the task runs, so they must live that
// long; the callers pass string literals.
void ServiceBridge::postStatus(const char* english, const char* turkish, bool warning) {
  std::weak_ptr<Sink> sink = sink_;
  (void)options_.post([sink, english, turkish, warning] {
    auto target = sink.lock();
    ui::UIRenderer* ui = target && target->ui ? target->ui() : nullptr;
    if (ui == nullptr) return;
    if (warning) {
      ui->setStatusWarning(english, turkish);
    } else {
      ui->setStatusText(english, turkish);
    }
  });
}

// Needs socket_ set already, since send() takes the connection from there. The results of both
// sends are ignored; bridgeMode_ goes back to false in onSocketLost().
void ServiceBridge::registerGui() {
  bridgeMode_ = true;
  QLOG(1, kTag, "Connected to QuendixService — GUI bridge mode");
  (void)send(net::makeGuiRegister(static_cast<int64_t>(::getpid())));
  (void)send(net::makeServiceMessage(net::service_type::kUpdateSharedConfig));
}

// The caller must have ended the previous link thread. With neither a socket to read nor a retry
// period there is nothing to do, so no thread is made.
void ServiceBridge::startLink(std::shared_ptr<platform::ServiceSocket> socket) {
  if (!socket && options_.retryPeriod.count() <= 0) return;
  reader_ = std::jthread([this, socket = std::move(socket)](std::stop_token stop) mutable {
    linkLoop(std::move(stop), std::move(socket));
  });
}

bool ServiceBridge::openSocket(ServiceState state) { return openSocket(state, {}, 1); }

// Each attempt after the first follows a pause, so at the default 500 ms a full run of 30 attempts
// holds 29 pauses, 14.5 s; 10 attempts hold 4.5 s and 6 hold 2.5 s.
int ServiceBridge::attemptsFor(ServiceState state) {
  switch (state) {
    case ServiceState::kStartPending:
      return 30;
    case ServiceState::kStopPending:
      return 10;
    case ServiceState::kRunning:
      return 6;
    default:
      return 0;
  }
}

bool ServiceBridge::attemptOnce(int attempt, int attempts, ServiceState state) {
  const std::string path = socketPath();
  int err = EACCES;  // the runtime folder was refused
  std::unique_ptr<platform::ServiceSocket> socket;
  if (!path.empty()) {
    socket = platform::ServiceSocket::connect(path, err, platform::PeerRule::kSameUserOrRoot);
  }
  if (socket) {
    {
      std::lock_guard lock(socketMutex_);
      socket_ = std::move(socket);
    }
    QLOG(1, kTag, "Service pipe connected (attempt %d/%d)", attempt, attempts);
    return true;
  }
  QLOG(1, kTag, "Service pipe attempt %d/%d failed (error=%lu, svc=%s)", attempt, attempts,
       static_cast<unsigned long>(err), serviceStateName(state));
  return false;
}

bool ServiceBridge::openSocket(ServiceState state, const std::stop_token& stop, int first) {
  const int attempts = attemptsFor(state);
  for (int i = first; i <= attempts; ++i) {
    if (i > 1) {
      std::unique_lock lock(retryMutex_);
      std::stop_token token = stop;
      (void)retryWake_.wait_for(lock, token, options_.attemptPause, [] { return false; });
      // The wait's predicate is constantly false, so it ends by timeout or by a stop, and this
      // check tells them apart.
      if (stop.stop_requested()) return false;
    }
    if (attemptOnce(i, attempts, state)) return true;
  }
  return false;
}

// The lock covers just the copy of the pointer. A slow write therefore does not keep the link
// thread from replacing socket_, and the copy keeps the socket object alive meanwhile.
bool ServiceBridge::send(const nlohmann::json& message) {
  std::shared_ptr<platform::ServiceSocket> socket;
  {
    std::lock_guard lock(socketMutex_);
    socket = socket_;
  }
  if (!socket) return false;
  const std::vector<uint8_t> frame = net::encodeServiceFrame(message);
  return socket->writeFrame(frame);
}

// The request ends either wait of the link thread: the token wakes retryWake_, and the callback in
// readUntilLost() stops the socket. Must not run on the link thread, which would join itself. A
// stop leaves socket_ and bridgeMode_ as they were.
void ServiceBridge::stopReader() {
  if (!reader_.joinable()) return;
  reader_.request_stop();
  reader_.join();
}

void ServiceBridge::linkLoop(std::stop_token stop,
                             std::shared_ptr<platform::ServiceSocket> socket) {
  std::weak_ptr<Sink> sink = sink_;
  for (int retries = 0;;) {
    if (socket) {
      if (!readUntilLost(stop, socket)) return;
      onSocketLost(socket);
      // Emptied so that a failed try below, which continues the loop, leads to the wait and not
      // back to reading the lost socket.
      socket.reset();
      retries = 0;
    }
    if (options_.retryPeriod.count() <= 0) return;
    {
      std::unique_lock lock(retryMutex_);
      (void)retryWake_.wait_for(lock, stop, options_.retryPeriod, [] { return false; });
    }
    if (stop.stop_requested()) return;
    ++retries;
    const std::string path = socketPath();
    if (path.empty()) continue;
    int err = 0;
    std::unique_ptr<platform::ServiceSocket> opened =
        platform::ServiceSocket::connect(path, err, platform::PeerRule::kSameUserOrRoot);
    if (!opened) continue;  // not there yet; each failure alike, so none is logged
    QLOG(1, kTag, "Service pipe connected (retry %d)", retries);
    socket = std::move(opened);
    {
      std::lock_guard lock(socketMutex_);
      socket_ = socket;
    }
    registerGui();
    // Before any message read on the new connection.
    (void)options_.post([sink] {
      auto target = sink.lock();
      if (!target) return;
      if (ui::UIRenderer* ui = target->ui ? target->ui() : nullptr) {
        ui->setStatusText("Connecting...", "Bağlanıyor...");
      }
      if (target->onReconnected) target->onReconnected();
    });
  }
}

bool ServiceBridge::readUntilLost(const std::stop_token& stop,
                                  const std::shared_ptr<platform::ServiceSocket>& socket) {
  // Runs on the thread that requests the stop, or right here if the request came earlier.
  std::stop_callback wake(stop, [socket] { socket->stop(); });
  std::weak_ptr<Sink> sink = sink_;
  // New for each connection, so half a frame left by a lost one is never joined to the bytes of
  // the next.
  net::ServiceFrameCutter cutter;
  std::vector<uint8_t> chunk;
  chunk.reserve(net::kServiceReadChunk);
  for (;;) {
    chunk.clear();
    const auto result = socket->waitAndRead(chunk, net::kServiceReadChunk);
    if (result == platform::ServiceSocket::ReadResult::kStopped) return false;
    if (result == platform::ServiceSocket::ReadResult::kLost) return true;
    cutter.append(chunk.data(), chunk.size());
    // One read may bring several frames or part of one: they are taken until kNeedMore, and the
    // remainder waits in the cutter for the next read.
    for (;;) {
      nlohmann::json message;
      const auto cut = cutter.take(message);
      if (cut == net::ServiceFrameCutter::Result::kNeedMore) break;
      if (cut == net::ServiceFrameCutter::Result::kDropped) {
        if (cutter.lastDropReason() == net::ServiceFrameCutter::DropReason::kTooLarge) {
          QLOG(1, kReaderTag, "Service frame too large (%u bytes) — skipped",
               cutter.lastTooLargeLength());
        } else if (cutter.lastDropReason() == net::ServiceFrameCutter::DropReason::kNotObject) {
          QLOG(1, kReaderTag, "Service message dropped: not an object");
        }
        continue;
      }
      (void)options_.post([sink, m = std::move(message)]() mutable {
        if (auto target = sink.lock(); target && target->onMessage) {
          target->onMessage(std::move(m));
        }
      });
    }
  }
}

void ServiceBridge::onSocketLost(const std::shared_ptr<platform::ServiceSocket>& socket) {
  QLOG(1, kReaderTag, "Service pipe disconnected — bridge mode lost, waiting for reconnect");
  // Closed explicitly, since a send() on another thread may still hold a reference to the object.
  socket->shutdownAndClose();
  {
    std::lock_guard lock(socketMutex_);
    if (socket_ == socket) socket_.reset();
  }
  // Cleared before the post, so that an onLost which runs at once does not still see bridge mode
  // on.
  bridgeMode_ = false;
  std::weak_ptr<Sink> sink = sink_;
  (void)options_.post([sink] {
    if (auto target = sink.lock(); target && target->onLost) target->onLost();
  });
}

}  // namespace quendix::app
