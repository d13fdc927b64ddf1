#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace quendix::platform {

// The name the host service listens under in the runtime folder.
inline constexpr const char* kServiceSocketName = "QuendixViewer.Broker.Gui.v1";

// `<runtime>/quendix`, where runtime is $XDG_RUNTIME_DIR, else privateTempDirectory(). Created
// 0700 when missing; refused (empty, reason in *error) when it is not a folder of this user;
// a folder of ours with a looser mode is tightened to 0700.
[[nodiscard]] std::string serviceRuntimeDirectory(std::string* error = nullptr);
// The socket's path in that folder; empty when the folder is refused.
[[nodiscard]] std::string serviceSocketPath(std::string* error = nullptr);

// Which peers a connecting client accepts: the service runs as this user or as root.
enum class PeerRule {
  kSameUser,        // the peer's uid equals ours
  kSameUserOrRoot,  // ours, or 0
};
[[nodiscard]] bool peerAllowed(uid_t peer, PeerRule rule);

// One AF_UNIX stream socket of the service bridge: a listener or a connection. A connection's
// reads wait in poll() beside an eventfd, so stop() wakes a blocked reader at once; writes send
// one whole frame under one mutex, so frames of two writers never interleave.
class ServiceSocket {
 public:
  enum class ReadResult { kData, kStopped, kLost };

  // Binds and listens at `path` (socket file 0600). An existing socket file that nobody
  // answers on is removed first: the caller must hold the folder's lock so that no live
  // listener is removed. Null with the reason in *error on failure.
  [[nodiscard]] static std::unique_ptr<ServiceSocket> listen(const std::string& path,
                                                             std::string* error = nullptr);
  // Connects to `path`; checks the listener's uid by SO_PEERCRED against `rule`. Null with an
  // errno value in `err` on failure (EPERM for a refused peer).
  [[nodiscard]] static std::unique_ptr<ServiceSocket> connect(const std::string& path, int& err,
                                                              PeerRule rule);

  ~ServiceSocket();
  ServiceSocket(const ServiceSocket&) = delete;
  ServiceSocket& operator=(const ServiceSocket&) = delete;

  // Listener: waits for the next connection; null once stop() was called or on a hard error.
  [[nodiscard]] std::unique_ptr<ServiceSocket> accept();

  // The peer's uid (SO_PEERCRED); -1 when unknown.
  [[nodiscard]] int64_t peerUid() const { return peerUid_; }
  [[nodiscard]] int64_t peerPid() const { return peerPid_; }

  // Any thread: sends every byte of `frame` (partial sends looped, no SIGPIPE). A send that
  // cannot finish within 2 s would leave half a frame on the stream, so the connection is shut
  // down (the reader then sees the loss). False when closed or on failure.
  bool writeFrame(std::span<const uint8_t> frame);

  // One reader thread: waits for bytes and appends up to `maxBytes` of them to `out`.
  // kStopped after stop(); kLost when the peer closed or the connection failed.
  [[nodiscard]] ReadResult waitAndRead(std::vector<uint8_t>& out, size_t maxBytes = 65536);

  // Any thread: wakes waitAndRead() / accept() now and for good.
  void stop();
  // Any thread: shuts the connection down without closing the descriptor; a waiting reader
  // sees kLost.
  void shutdown();
  // Shuts down and closes under the write mutex; only when no thread waits on this socket
  // (the reader itself, or after it was joined).
  void shutdownAndClose();
  [[nodiscard]] bool isOpen() const;

 private:
  ServiceSocket(int fd, int wakeFd);
  void readPeer();

  mutable std::mutex writeMutex_;
  int fd_ = -1;
  int wakeFd_ = -1;
  int64_t peerUid_ = -1;
  int64_t peerPid_ = -1;
};

}  // namespace quendix::platform
