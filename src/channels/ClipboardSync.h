#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Clipboard.h"

namespace quendix::channels {

// What the clipboard end needs of its session.
struct ClipboardSyncHooks {
  // Hands one message to the "clipboard" channel; false when there is no peer or the channel
  // is not open. Must not throw.
  std::function<bool(const nlohmann::json&)> send;
  // A peer exists (null before the first offer).
  std::function<bool()> hasPeer;
  // The connection is up.
  std::function<bool()> connected;
  // Text from the remote side after it was applied locally; may be empty.
  std::function<void(const std::string&)> onClipboardText;
};

// Keeps the local clipboard text and the remote side's in step over the "clipboard" channel.
// Echoes are suppressed by remembering the text last sent and the text last received; a text
// that finds the channel closed is parked (the newest only) and sent when it opens.
//
// Threads: local changes arrive on the clipboard's notification thread; the receive rule runs
// on the caller's thread (the control worker); the channel-open call on the peer's thread;
// setClipboardSync on the GUI thread. clipboardMutex_ is a leaf lock, never held across a send
// or a clipboard call.
class ClipboardSync {
 public:
  static constexpr size_t kClipboardMaxBytes = 131072;
  // How long a local read waits for the owner of the clipboard, by default.
  static constexpr int64_t kReadTimeoutMs = 500;

  struct Options {
    const char* tag = "Viewer";
    // The viewer tells the host its state; the host never sends one.
    bool sendsState = true;
    std::chrono::milliseconds readTimeout{kReadTimeoutMs};
  };

  // `clipboard` may be null (no display): the watcher then fails to start.
  ClipboardSync(std::shared_ptr<platform::Clipboard> clipboard, ClipboardSyncHooks hooks);
  ClipboardSync(std::shared_ptr<platform::Clipboard> clipboard, ClipboardSyncHooks hooks,
                Options options);
  ~ClipboardSync();
  ClipboardSync(const ClipboardSync&) = delete;
  ClipboardSync& operator=(const ClipboardSync&) = delete;

  // Session start: the switch from the settings, every remembered and parked text forgotten.
  void connect(bool enabled);
  // Session end: the watcher stops; the remembered texts stay until the next connect.
  void disconnect() { stopClipboardWatcher(); }

  // The per-session switch (GUI thread); returns promptly even while a read is in flight.
  void setClipboardSync(bool enabled);
  // Starts watching when the switch is on and no watch runs.
  void startClipboardWatcher();
  void stopClipboardWatcher();

  // A local clipboard change: read it and send it.
  void sendLocalClipboard();
  void sendClipboardState();
  void onClipboardChannelOpen();
  // The receive rule for a "clipboard-sync" message from the remote side.
  void onClipboardSync(const nlohmann::json& message);
  // The remote side's switch (the host's "clipboard-state"): sets it and forgets every
  // remembered and parked text, keeping the watch.
  void applyRemoteState(bool enabled);

  [[nodiscard]] bool clipboardSyncEnabled() const { return enabled_.load(); }
  [[nodiscard]] bool clipboardWatcherRunning() const { return watcherRunning_.load(); }

  // Tests.
  [[nodiscard]] std::string lastSentClipboard();
  [[nodiscard]] std::string lastReceivedClipboard();
  [[nodiscard]] bool hasPendingClipboard();

 private:
  // The message for `text`; false when its serialised form would exceed the channel's limit.
  [[nodiscard]] static bool buildSync(const std::string& text, nlohmann::json& message);
  bool trySend(const nlohmann::json& message) noexcept;

  std::shared_ptr<platform::Clipboard> clipboard_;
  ClipboardSyncHooks hooks_;
  Options options_;

  std::mutex watchMutex_;  // start/stop against each other
  uint64_t watchId_ = 0;   // under watchMutex_
  std::atomic<bool> watcherRunning_{false};
  std::atomic<bool> enabled_{true};

  std::mutex clipboardMutex_;
  std::string lastSentClipboard_;
  std::string lastReceivedClipboard_;
  std::string pendingClipboard_;
  bool hasPendingClipboard_ = false;
};

}  // namespace quendix::channels
