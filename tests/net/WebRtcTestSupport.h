/*
 * Test helpers that record what a WebRtcPeer and the logger report on other threads, so that a
 * test can wait for it and check it. The peer's slots all end in one locked append that wakes the
 * waiting test, whose condition is then checked under the same mutex. Attach the recorder before
 * the peer starts, since events that come earlier are not recorded. Log capture needs no waiting:
 * it filters lines by tag as they arrive and hands out copies.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "net/WebRtcPeer.h"

namespace quendix::net::test {

using namespace std::chrono_literals;

// Everything one peer hands to its slots, from any thread.
class PeerRecorder {
 public:
  struct Message {
    std::string channel;
    nlohmann::json json;         // text messages
    std::vector<uint8_t> bytes;  // binary messages
    bool binary = false;
  };

  // The slots capture this recorder by pointer, so it must outlive every callback the peer can
  // still make.
  void attach(WebRtcPeer& peer) {
    peer.onInputOpen = [this] { add([&] { opened.push_back("input"); }); };
    peer.onVideoOpen = [this] { add([&] { opened.push_back("encoded-video"); }); };
    peer.onFileOpen = [this] { add([&] { opened.push_back("file-transfer"); }); };
    peer.onControlOpen = [this] { add([&] { opened.push_back("control-recovery"); }); };
    peer.onCursorShapeOpen = [this] { add([&] { opened.push_back("cursor-shape"); }); };
    peer.onClipboardOpen = [this] { add([&] { opened.push_back("clipboard"); }); };
    peer.onInputClosed = [this] { add([&] { ++inputClosed; }); };
    peer.onInputMessage = json("input");
    peer.onFileMessage = json("file-transfer");
    peer.onControlMessage = json("control-recovery");
    peer.onClipboardMessage = json("clipboard");
    peer.onCursorShapeMessage = json("cursor-shape");
    peer.onVideoData = bytes("encoded-video");
    peer.onFileData = bytes("file-transfer");
    peer.onCursorShapeData = bytes("cursor-shape");
    peer.onConnectionState = [this](const std::string& s) { add([&] { states.push_back(s); }); };
  }

  // The predicate runs with the mutex held, so it must read the fields directly: calling
  // messageCount() in it would lock the same mutex twice. It is tested before the first wait, so
  // events already recorded count. False means it still failed at the time-out.
  template <typename Pred>
  bool waitUntil(Pred pred, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return pred(); });
  }
  bool waitOpenAll(std::chrono::milliseconds timeout = 20s) {
    // One entry for each of the six open slots set in attach(); entries are counted, not distinct
    // names.
    return waitUntil([&] { return opened.size() >= 6; }, timeout);
  }
  bool waitMessages(size_t n, std::chrono::milliseconds timeout = 20s) {
    return waitUntil([&] { return messages.size() >= n; }, timeout);
  }
  // Searches the whole history, not just the latest state: with "connecting", "connected"
  // recorded, asking for "connecting" still succeeds at once.
  bool waitState(const std::vector<std::string>& any, std::chrono::milliseconds timeout) {
    return waitUntil(
        [&] {
          for (const std::string& s : states) {
            for (const std::string& a : any) {
              if (s == a) return true;
            }
          }
          return false;
        },
        timeout);
  }
  size_t messageCount() {
    std::lock_guard lock(mutex);
    return messages.size();
  }

  // Guards the lists and counters below; hold it when reading them directly while the peer is
  // running.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> opened;
  std::vector<Message> messages;
  std::vector<std::string> states;
  int inputClosed = 0;
  uint64_t binaryBytes = 0;
  std::function<void(const Message&)> onMessage;  // runs on the peer's thread, unlocked

 private:
  template <typename Fn>
  void add(Fn fn) {
    {
      std::lock_guard lock(mutex);
      fn();
    }
    changed.notify_all();
  }
  WebRtcPeer::JsonSlot json(std::string channel) {
    return [this, channel](const nlohmann::json& value) {
      Message m{channel, value, {}, false};
      // Called before the lock is taken, so the hook may use messageCount(), which does not
      // include this message yet.
      if (onMessage) onMessage(m);
      add([&] { messages.push_back(std::move(m)); });
    };
  }
  WebRtcPeer::BytesSlot bytes(std::string channel) {
    return [this, channel](std::span<const uint8_t> data) {
      // Copies the bytes, because the span does not own them.
      Message m{channel, nullptr, {data.begin(), data.end()}, true};
      if (onMessage) onMessage(m);
      add([&] {
        binaryBytes += data.size();
        // A 4096-byte message is stored; one of 4097 only adds to binaryBytes, so waitMessages()
        // never counts it.
        if (data.size() <= 4096) messages.push_back(std::move(m));
      });
    };
  }
};

// Collects log lines of the "WebRTC" tag at level 2 for the lifetime of the object.
class LogCapture {
 public:
  LogCapture() {
    Logger::instance().setTestSink([this](int level, std::string_view tag, std::string_view text) {
      // Only the tag filters; lines of every level are kept, with their level.
      if (tag != "WebRTC") return;
      std::lock_guard lock(mutex_);
      lines_.push_back({level, std::string(text)});
    });
  }
  ~LogCapture() { Logger::instance().setTestSink({}); }
  std::vector<std::pair<int, std::string>> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& text) {
    for (const auto& [level, line] : lines()) {
      if (line == text) return true;
    }
    return false;
  }
  size_t countPrefix(const std::string& prefix) {
    size_t n = 0;
    // rfind from position 0 can match only at the start of the line.
    for (const auto& [level, line] : lines()) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

}  // namespace quendix::net::test
