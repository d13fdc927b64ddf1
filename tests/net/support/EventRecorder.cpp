/*
 * Records the log lines of one tag by putting a sink into the shared logger instance; the sink
 * appends under the mutex and wakes waiters, and the destructor restores the level.
 */
#include "net/support/EventRecorder.h"

#include <algorithm>

#include "foundation/Logger.h"

namespace quendix::test {

LogCapture::LogCapture(std::string tag)
    : tag_(std::move(tag)), previousLevel_(Logger::instance().level()) {
  Logger::instance().setLevel(2);
  Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
    if (tag != tag_) return;
    std::lock_guard lock(mutex_);
    lines_.emplace_back(text);
    changed_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // The sink captures this, so it goes before the members it uses are destroyed.
  Logger::instance().setTestSink({});
  Logger::instance().setLevel(previousLevel_);
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Matches a whole line, not a part of one.
bool LogCapture::contains(const std::string& text) const {
  std::lock_guard lock(mutex_);
  return std::find(lines_.begin(), lines_.end(), text) != lines_.end();
}

bool LogCapture::waitFor(const std::string& text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(
      lock, timeout, [&] { return std::find(lines_.begin(), lines_.end(), text) != lines_.end(); });
}

}  // namespace quendix::test
