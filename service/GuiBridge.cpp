/*
 * Serves a local socket on which one GUI at a time registers with the service, receives queued
 * JSON messages and sends requests that end in Actions callbacks. An accept thread admits peers of
 * the same user and gives each connection a reader thread, whose messages go to handle().
 * sendToGui only queues frames; a single writer thread sends them, while a watchdog drops
 * connections that are slow to register. mutex_ guards the connection list, registered_, the queue
 * and the stopping flag, and it is released before threads are joined, frames written or actions
 * called.
 */
#include "GuiBridge.h"

#include <algorithm>
#include <condition_variable>
#include <map>

#include <unistd.h>

#include "foundation/Logger.h"
#include "platform/CrossProcessLock.h"
#include "platform/Paths.h"
#include "platform/ServiceSocket.h"

namespace quendix::service {

namespace {
constexpr const char* kTag = "GuiBridge";
}

// Shared by the list, registered_, the writer's current target and the reader's own closure, so a
// connection taken off the list stays valid while a thread still uses it.
struct GuiBridge::Connection {
  std::unique_ptr<platform::ServiceSocket> socket;
  // Must be joined before the last reference goes, as destroying a joinable std::thread ends the
  // program.
  std::thread reader;
  // Set as the reader's last act, so joining a finished reader hardly waits.
  std::atomic<bool> finished{false};
  std::atomic<bool> registered{false};  // ever registered: no deadline any more
  std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  int64_t pid = -1;       // the peer's process (-1 unknown)
  bool timedOut = false;  // under mutex_: dropped before it registered (late, or pushed out)
};

GuiBridge::GuiBridge(Actions actions, std::string socketPath,
                     std::chrono::milliseconds registerTimeout)
    : actions_(std::move(actions)),
      path_(std::move(socketPath)),
      registerTimeout_(registerTimeout) {}

GuiBridge::~GuiBridge() { stop(); }

bool GuiBridge::start(std::string& error) {
  if (path_.empty()) path_ = platform::serviceSocketPath(&error);
  if (path_.empty()) return false;
  const std::string folder = path_.substr(0, path_.find_last_of('/'));
  // Locked before listening, so a second service using the same folder gives up here after at most
  // 500 ms instead of reaching the socket path.
  lock_ = platform::CrossProcessLock::open(platform::joinPath(folder, "service.lock"));
  if (!lock_ || !lock_->lock(std::chrono::milliseconds(500))) {
    error = "another service holds " + folder;
    lock_.reset();
    return false;
  }
  listener_ = platform::ServiceSocket::listen(path_, &error);
  if (!listener_) {
    lock_.reset();
    return false;
  }
  started_ = true;
  writer_ = std::jthread([this](std::stop_token stop) { writeLoop(std::move(stop)); });
  watchdog_ = std::jthread([this](std::stop_token stop) { watchLoop(std::move(stop)); });
  acceptThread_ = std::thread([this] { acceptLoop(); });
  QLOG(1, kTag, "Listening for the GUI at %s", path_.c_str());
  return true;
}

// Does nothing unless start() succeeded, so the destructor may call it again. An action must not
// call it: actions run on a reader thread, which would then join itself. stopping_ stays set, so a
// stopped bridge takes no further GUI.
void GuiBridge::stop() {
  if (!started_) return;
  started_ = false;
  std::list<std::shared_ptr<Connection>> connections;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // The copy is complete, because acceptLoop checks stopping_ under this same mutex before it
    // adds a connection. The joins below work on the copy, since a reader needs mutex_ to finish.
    connections = connections_;
    registered_.reset();
    queue_.clear();
  }
  wake_.notify_all();
  listener_->stop();
  // Joined before the readers, because reapFinished on that thread joins readers too and two
  // threads must not join the same one.
  if (acceptThread_.joinable()) acceptThread_.join();
  watchdog_.request_stop();
  if (watchdog_.joinable()) watchdog_.join();
  for (auto& c : connections) c->socket->stop();
  for (auto& c : connections) {
    if (c->reader.joinable()) c->reader.join();
  }
  {
    std::lock_guard lock(mutex_);
    connections_.clear();
  }
  writer_.request_stop();
  { std::lock_guard lock(mutex_); }  // the writer is in its wait, or sees the stop before it
  wake_.notify_all();
  if (writer_.joinable()) writer_.join();
  listener_.reset();
  ::unlink(path_.c_str());
  // Released only after the unlink: a service that got the lock earlier could have its new socket
  // file removed.
  lock_.reset();
}

bool GuiBridge::guiRegistered() const {
  std::lock_guard lock(mutex_);
  return registered_ != nullptr;
}

// True means queued, not delivered. With kQueueLimit frames already waiting, the GUI is dropped
// together with its queue and this message.
bool GuiBridge::sendToGui(const nlohmann::json& message) {
  std::vector<uint8_t> frame = net::encodeServiceFrame(message);
  std::shared_ptr<Connection> overflowed;
  {
    std::lock_guard lock(mutex_);
    if (!registered_ || stopping_) return false;
    if (queue_.size() >= kQueueLimit) {
      // The move leaves registered_ null, so later calls return false until a GUI registers again.
      overflowed = std::move(registered_);
      queue_.clear();
    } else {
      queue_.push_back(std::move(frame));
    }
  }
  if (overflowed) {
    QLOG(1, kTag, "GUI does not read: %zu messages queued — connection dropped", kQueueLimit);
    overflowed->socket->shutdown();
    return false;
  }
  wake_.notify_all();
  return true;
}

void GuiBridge::writeLoop(std::stop_token stop) {
  for (;;) {
    std::vector<uint8_t> frame;
    std::shared_ptr<Connection> target;
    {
      std::unique_lock lock(mutex_);
      // This wait does not watch the stop token itself, so stop() has to notify wake_ after
      // requesting the stop.
      wake_.wait(lock, [&] { return stop.stop_requested() || (!queue_.empty() && registered_); });
      if (stop.stop_requested()) return;
      frame = std::move(queue_.front());
      queue_.pop_front();
      // Taken under the same lock as the frame, so a frame queued for one GUI cannot go to its
      // successor. The write then runs unlocked, and a slow GUI does not block sendToGui.
      target = registered_;
    }
    if (!target->socket->writeFrame(frame)) {
      QLOG(1, kTag, "Write to the GUI failed — connection dropped");
      dropConnection(target);
    }
  }
}

void GuiBridge::dropConnection(const std::shared_ptr<Connection>& connection) {
  {
    std::lock_guard lock(mutex_);
    // A newer GUI may have registered since the failed write; its registration and queue must
    // survive.
    if (registered_ == connection) {
      registered_.reset();
      queue_.clear();
    }
  }
  connection->socket->shutdown();
}

// Runs on the accept thread before each new connection is handled, so a finished connection stays
// listed until the next accept or stop(). It joins outside the lock.
void GuiBridge::reapFinished() {
  std::list<std::shared_ptr<Connection>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->finished.load()) {
        done.push_back(*it);
        it = connections_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : done) {
    if (c->reader.joinable()) c->reader.join();
  }
}

void GuiBridge::acceptLoop() {
  for (;;) {
    std::unique_ptr<platform::ServiceSocket> socket = listener_->accept();
    if (!socket) return;
    reapFinished();
    const int64_t uid = socket->peerUid();
    // The negative check comes first because the cast would turn an unknown uid of -1 into a large
    // valid-looking number.
    if (uid < 0 || !platform::peerAllowed(static_cast<uid_t>(uid), platform::PeerRule::kSameUser)) {
      if (std::string held; refusedLog_.allow(held)) {
        QLOG(1, kTag, "GUI connection refused: peer uid %lld is not this user's%s",
             static_cast<long long>(uid), held.c_str());
      }
      continue;
    }
    auto connection = std::make_shared<Connection>();
    connection->pid = socket->peerPid();
    connection->socket = std::move(socket);
    std::shared_ptr<Connection> pushedOut;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!admitLocked(connection, pushedOut)) {
        if (std::string held; refusedLog_.allow(held)) {
          QLOG(1, kTag, "GUI connection refused: too many connections%s", held.c_str());
        }
        continue;
      }
      connections_.push_back(connection);
      // Started under mutex_, so whoever finds the connection in the list also finds its reader
      // thread set.
      connection->reader = std::thread([this, connection] { readLoop(connection); });
    }
    if (pushedOut) {
      if (std::string held; pushedOutLog_.allow(held)) {
        QLOG(1, kTag,
             "GUI connection of pid %lld dropped: its process holds the most waiting "
             "connections%s",
             static_cast<long long>(pushedOut->pid), held.c_str());
      }
      pushedOut->socket->shutdown();
    }
  }
}

// Needs mutex_ held. Waiting means neither registered, finished nor timed out. Were the limit 4,
// with pid 10 holding 3 and pid 20 holding 1, a newcomer from pid 30 or 20 would push out pid 10's
// oldest, while one from pid 10 would be refused. Peers of unknown pid count together under -1.
bool GuiBridge::admitLocked(const std::shared_ptr<Connection>& newcomer,
                            std::shared_ptr<Connection>& pushedOut) {
  std::map<int64_t, size_t> waitingByPid;
  size_t waiting = 0;
  for (const auto& c : connections_) {
    if (c->registered.load() || c->finished.load() || c->timedOut) continue;
    ++waitingByPid[c->pid];
    ++waiting;
  }
  if (waiting < kMaxPendingConnections) return true;
  // The process holding the most waiting connections (of equals, the one whose connection
  // waits longest) gives up its oldest, unless the newcomer comes from it.
  std::shared_ptr<Connection> victim;
  size_t most = 0;
  for (const auto& c : connections_) {
    if (c->registered.load() || c->finished.load() || c->timedOut) continue;
    const size_t held = waitingByPid[c->pid];
    // The list is in order of acceptance and the comparison is strict, so the first connection of
    // a top holder wins.
    if (held > most) {
      most = held;
      victim = c;
    }
  }
  const auto own = waitingByPid.find(newcomer->pid);
  const size_t newcomerHolds = own == waitingByPid.end() ? 0 : own->second;
  // On a tie the newcomer is refused as well: with two pids holding 2 each, neither can displace
  // the other.
  if (!victim || newcomerHolds >= most) return false;
  // The victim stays in the list until its reader ends, but from here on it is no longer counted
  // and handle() ignores its registration.
  victim->timedOut = true;
  pushedOut = victim;
  return true;
}

// Shuts down connections that do not register in time: an idle connection would otherwise hold
// a pending slot for good.
void GuiBridge::watchLoop(std::stop_token stop) {
  // A quarter of the timeout within 10 to 500 ms: 1000 ms gives 250, 20 ms gives 10, and 10 s
  // gives 500. A late connection can thus outlive its deadline by about one tick.
  const auto tick = std::clamp(registerTimeout_ / 4, std::chrono::milliseconds(10),
                               std::chrono::milliseconds(500));
  std::mutex sleepMutex;
  std::condition_variable_any sleeper;
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(sleepMutex);
      // The predicate is always false, so this sleeps a full tick unless the stop token ends it
      // early.
      sleeper.wait_for(lock, stop, tick, [] { return false; });
    }
    if (stop.stop_requested()) return;
    std::vector<std::shared_ptr<Connection>> late;
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard lock(mutex_);
      for (auto& c : connections_) {
        if (c->registered.load() || c->finished.load() || c->timedOut) continue;
        if (now - c->accepted < registerTimeout_) continue;
        // Marked under the mutex that handle() registers under, so a connection either registers
        // or times out, not both.
        c->timedOut = true;
        late.push_back(c);
      }
    }
    if (!late.empty()) {
      QLOG(1, kTag, "%zu GUI connection(s) did not register within %lld ms — dropped",
           late.size(), static_cast<long long>(registerTimeout_.count()));
    }
    for (auto& c : late) c->socket->shutdown();
  }
}

void GuiBridge::readLoop(std::shared_ptr<Connection> connection) {
  net::ServiceFrameCutter cutter;
  std::vector<uint8_t> chunk;
  bool everRegistered = false;
  for (;;) {
    chunk.clear();
    const auto result = connection->socket->waitAndRead(chunk, net::kServiceReadChunk);
    if (result != platform::ServiceSocket::ReadResult::kData) break;
    cutter.append(chunk.data(), chunk.size());
    // One read may hold several frames or part of one; the cutter keeps the rest for the next
    // read.
    for (;;) {
      nlohmann::json message;
      const auto cut = cutter.take(message);
      if (cut == net::ServiceFrameCutter::Result::kNeedMore) break;
      if (cut == net::ServiceFrameCutter::Result::kDropped) {
        if (cutter.lastDropReason() == net::ServiceFrameCutter::DropReason::kTooLarge) {
          QLOG(1, kTag, "GUI frame too large (%u bytes) — skipped", cutter.lastTooLargeLength());
        }
        // A dropped frame costs only itself; the connection stays open.
        continue;
      }
      if (net::serviceMessageType(message) == net::service_type::kGuiRegister) {
        // Remembered apart from registered_, which another thread may already have cleared or
        // given to a newer GUI, so that the disconnect is still logged.
        everRegistered = true;
      }
      handle(connection, message);
    }
  }
  bool wasRegistered = false;
  {
    std::lock_guard lock(mutex_);
    if (registered_ == connection) {
      registered_.reset();
      queue_.clear();
      wasRegistered = true;
    }
  }
  // A connection that closes before registering (a probe) is not worth a line.
  if (wasRegistered || everRegistered) QLOG(1, kTag, "GUI disconnected");
  connection->socket->shutdownAndClose();
  connection->finished = true;
}

// Runs on the connection's reader thread. Actions are called without mutex_, so they may call
// sendToGui, but a slow one holds up further reading from this GUI.
void GuiBridge::handle(const std::shared_ptr<Connection>& connection,
                       const nlohmann::json& message) {
  const std::string type = net::serviceMessageType(message);
  namespace t = net::service_type;
  if (type == t::kGuiRegister) {
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mutex_);
      if (stopping_ || connection->timedOut) return;  // too late: being dropped
      connection->registered = true;
      old = std::exchange(registered_, connection);
      // Frames meant for the previous GUI are discarded, so the new one starts with an empty
      // queue.
      queue_.clear();
    }
    // A repeated registration on the same connection must not shut itself down; it still clears
    // the queue and calls onRegistered again.
    if (old && old != connection) {
      QLOG(1, kTag, "A new GUI registered — the previous one is dropped");
      old->socket->shutdown();
    }
    const int64_t pid = net::readGuiRegisterPid(message);
    QLOG(1, kTag, "GUI registered (pid %lld)", static_cast<long long>(pid));
    if (actions_.onRegistered) actions_.onRegistered(pid);
    return;
  }
  {
    // Only the registered GUI is obeyed.
    std::lock_guard lock(mutex_);
    if (registered_ != connection) {
      QLOG(2, kTag, "Message \"%s\" from an unregistered connection — ignored", type.c_str());
      return;
    }
  }
  // A type matching none of these branches is ignored silently, as is one whose action is not set.
  if (type == t::kApprovalResponse) {
    if (actions_.onApprovalResponse)
      actions_.onApprovalResponse(net::readApprovalResponse(message));
  } else if (type == t::kSessionControl) {
    if (actions_.onSessionControl) actions_.onSessionControl(net::readSessionControl(message));
  } else if (type == t::kQueryPresence) {
    if (actions_.onQueryPresence) actions_.onQueryPresence(net::readQueryPresence(message));
  } else if (type == t::kUpdateSharedConfig) {
    if (actions_.onUpdateSharedConfig) actions_.onUpdateSharedConfig();
  } else if (type == t::kAllowInputBlock) {
    if (actions_.onAllowInputBlock) actions_.onAllowInputBlock();
  }
}

}  // namespace quendix::service
