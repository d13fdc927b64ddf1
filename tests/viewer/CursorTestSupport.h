/*
 * Redirects the process-wide logger into a list for one object's lifetime, so a test can search
 * what was logged. Use one at a time: destruction empties the sink slot instead of restoring an
 * earlier sink.
 */
#pragma once
// A log capture for the cursor and SubViewer queue tests (lines of every thread).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Logger.h"

namespace quendix::viewer::test {

class CursorLogCapture {
 public:
  CursorLogCapture() : previousLevel_(Logger::instance().level()) {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~CursorLogCapture() {
    // The sink captures `this`, so it is removed before the mutex and lines it uses are destroyed.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(previousLevel_);
  }
  CursorLogCapture(const CursorLogCapture&) = delete;
  CursorLogCapture& operator=(const CursorLogCapture&) = delete;

  int count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    // A line counts once however often it contains the needle.
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }
  // Returns copies in logged order, which stay valid after clear().
  std::vector<std::string> matching(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  int previousLevel_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quendix::viewer::test
