#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "TempDir.h"
#include "foundation/Logger.h"

namespace quendix::testing {

namespace fs = std::filesystem;

// A fresh HOME and XDG folders per test, so that stores never touch the real user's files and
// parallel tests never share one; captures log lines.
class StoreTestEnv : public ::testing::Test {
 protected:
  struct LogLine {
    int level;
    std::string tag;
    std::string text;
  };

  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    setPath("HOME", "home");
    setPath("XDG_CONFIG_HOME", "config");
    setPath("XDG_DATA_HOME", "data");
    setPath("XDG_STATE_HOME", "state");
    setPath("QUENDIX_MACHINE_DATA_DIR", "machine");
    fs::create_directories(root_ / "machine");
    Logger::instance().setLevel(2);
    Logger::instance().setTestSink([this](int level, std::string_view tag, std::string_view text) {
      std::lock_guard lock(logMutex_);
      log_.push_back({level, std::string(tag), std::string(text)});
    });
  }

  void TearDown() override {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }

  void setPath(const char* name, const char* sub) { ::setenv(name, (root_ / sub).c_str(), 1); }

  fs::path dataDir() const { return root_ / "config" / "QuendixViewer"; }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::vector<LogLine> logLines() {
    std::lock_guard lock(logMutex_);
    return log_;
  }
  void clearLog() {
    std::lock_guard lock(logMutex_);
    log_.clear();
  }
  // Lines of `tag` at `level` whose text starts with `prefix`.
  int countLines(int level, const std::string& tag, const std::string& prefix) {
    int n = 0;
    for (const LogLine& line : logLines()) {
      if (line.level == level && line.tag == tag && line.text.rfind(prefix, 0) == 0) ++n;
    }
    return n;
  }

  // The ways a stored "ENC:" password becomes undecryptable. Applied to the key file behind
  // protectSetting, or to the stored blob itself (`blob` is then changed in place).
  static constexpr const char* kUnreadableCauses[] = {"key missing", "key truncated",
                                                      "foreign key", "corrupt blob"};
  static void makeUnreadable(const std::string& cause, const fs::path& keyPath, std::string& blob) {
    if (cause == "key missing") {
      fs::remove(keyPath);
    } else if (cause == "key truncated") {
      fs::resize_file(keyPath, 16);
    } else if (cause == "foreign key") {
      writeFile(keyPath, std::string(32, '\x42'));
    } else {
      blob[blob.size() / 2] = blob[blob.size() / 2] == 'A' ? 'B' : 'A';
    }
  }

  quendix::test::TempDir temp_{"qx-stores"};
  fs::path root_;

 private:
  std::mutex logMutex_;
  std::vector<LogLine> log_;
};

}  // namespace quendix::testing
