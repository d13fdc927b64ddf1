#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/Clipboard.h"

namespace quendix::platform {

// A clipboard in memory. setText() plays another program's copy (notifies); writeText() is
// ours (notifies too, as the real one does). Callbacks run on the calling thread.
class FakeClipboard final : public Clipboard {
 public:
  uint64_t watch(std::function<void()> onChange) override {
    std::lock_guard lock(mutex_);
    watchers_[++nextId_] = std::move(onChange);
    return nextId_;
  }
  void unwatch(uint64_t id) override {
    std::lock_guard lock(mutex_);
    watchers_.erase(id);
  }
  ReadResult readText(std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    ++reads;
    if (unavailable) return {};
    if (!hasText_) return {Status::kNoText, "", 0};
    return {Status::kOk, text_, text_.size()};
  }
  bool writeText(const std::string& utf8) override {
    {
      std::lock_guard lock(mutex_);
      ++writes;
      if (failWrites) return false;
      text_ = utf8;
      hasText_ = true;
    }
    notify();
    return true;
  }

  // Another program's copy: text (raw bytes are made safe as the real backend does).
  void setText(const std::string& bytes) {
    {
      std::lock_guard lock(mutex_);
      text_ = clipboardTextFromBytes(bytes, false);
      hasText_ = true;
    }
    notify();
  }
  // Another program's copy without text (an image, files).
  void setNonText() {
    {
      std::lock_guard lock(mutex_);
      text_.clear();
      hasText_ = false;
    }
    notify();
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }
  size_t watcherCount() {
    std::lock_guard lock(mutex_);
    return watchers_.size();
  }

  bool unavailable = false;  // reads fail
  bool failWrites = false;
  int reads = 0;
  int writes = 0;

 private:
  void notify() {
    std::map<uint64_t, std::function<void()>> copy;
    {
      std::lock_guard lock(mutex_);
      copy = watchers_;
    }
    for (auto& [id, fn] : copy) fn();
  }

  std::mutex mutex_;
  std::map<uint64_t, std::function<void()>> watchers_;
  uint64_t nextId_ = 0;
  std::string text_;
  bool hasText_ = false;
};

}  // namespace quendix::platform
