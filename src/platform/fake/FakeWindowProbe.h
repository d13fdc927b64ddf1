/*
 * Answers point queries from a list of windows and process queries from a map by pid. The test
 * fills both under the mutex that the queries take, so it may change them while another thread
 * asks. A window needs no process entry, and an unknown pid yields no start time and an empty
 * image name.
 */
#pragma once
// Windows and processes the test lays out by hand.
#include <map>
#include <mutex>
#include <vector>

#include "platform/WindowProbe.h"

namespace quendix::platform {

class FakeWindowProbe final : public WindowProbe {
 public:
  struct Process {
    uint64_t startTime = 1;
    std::string imageName;
  };

  // Windows are searched last added first (the topmost).
  void addWindow(const WindowAtPoint& window) {
    std::lock_guard lock(mutex_);
    windows_.push_back(window);
  }
  void clearWindows() {
    std::lock_guard lock(mutex_);
    windows_.clear();
  }
  void setProcess(uint32_t pid, Process process) {
    std::lock_guard lock(mutex_);
    processes_[pid] = std::move(process);
  }
  void removeProcess(uint32_t pid) {
    std::lock_guard lock(mutex_);
    processes_.erase(pid);
  }
  int imageReads() const {
    std::lock_guard lock(mutex_);
    return imageReads_;
  }

  std::optional<WindowAtPoint> windowAt(int32_t x, int32_t y) override {
    std::lock_guard lock(mutex_);
    for (auto it = windows_.rbegin(); it != windows_.rend(); ++it) {
      // The right and bottom edges are outside: left 10 and width 5 match x from 10 to 14, and a
      // zero width matches nothing.
      if (x >= it->left && x < it->left + it->width && y >= it->top && y < it->top + it->height)
        return *it;
    }
    return std::nullopt;
  }
  std::optional<uint64_t> processStartTime(uint32_t pid) override {
    std::lock_guard lock(mutex_);
    auto it = processes_.find(pid);
    if (it == processes_.end()) return std::nullopt;
    return it->second.startTime;
  }
  std::string processImageName(uint32_t pid) override {
    std::lock_guard lock(mutex_);
    // Counted before the lookup, so unknown pids count too; processStartTime leaves the count
    // alone.
    ++imageReads_;
    auto it = processes_.find(pid);
    return it == processes_.end() ? std::string() : it->second.imageName;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<WindowAtPoint> windows_;
  std::map<uint32_t, Process> processes_;
  int imageReads_ = 0;
};

}  // namespace quendix::platform
