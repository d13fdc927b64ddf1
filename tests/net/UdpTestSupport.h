/*
 * Test helpers that pin down two things the UDP tests depend on: the shared logger's output and
 * name lookup. The capture turns the one logger instance's lines into "tag|text" strings that a
 * test then searches. Keep one capture alive at a time, because its destructor clears the sink and
 * sets level 0 for the whole process. The resolver answers from a map the test fills in.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "platform/Resolver.h"

namespace quendix::net::testing {

// Captures the logger's lines (verbose included) for the life of the object.
class LogCapture {
 public:
  LogCapture() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/quendix-udp-log-XXXXXX";
    const char* dir = ::mkdtemp(pattern);
    EXPECT_NE(dir, nullptr);
    Logger::instance().setLogDirectory(dir ? dir : "/tmp");
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + "|" + std::string(text));
    });
  }
  ~LogCapture() {
    // The sink captured `this`, so it is removed before the list and mutex it uses are destroyed.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Lines with the tag "Viewer" that contain `part`.
  int count(const std::string& part) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const auto& line) {
      return line.rfind("Viewer|", 0) == 0 && line.find(part) != std::string::npos;
    }));
  }
  bool has(const std::string& exactText) const {
    std::lock_guard lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), "Viewer|" + exactText) != lines_.end();
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Names resolve only as listed; everything else fails at once (no DNS in tests).
class FakeResolver final : public platform::Resolver {
 public:
  std::map<std::string, uint32_t> names;
  std::vector<platform::SocketAddress> resolveIPv4(const std::string& host,
                                                   uint16_t port) const override {
    if (auto parsed = platform::SocketAddress::parse(host, port)) return {*parsed};
    auto it = names.find(host);
    if (it == names.end()) return {};
    return {platform::SocketAddress{it->second, port}};
  }
};

inline constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace quendix::net::testing
