// Links and folders go to the desktop's opener without a shell and without the window waiting
// for it: an opener that takes long (it may start the browser itself) leaves the window live.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "MainWindowFixture.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;

class MainWindowOpenerTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // An opener first on PATH that writes down the arguments it was given, one per line, then
    // runs on until the test lets it end (or a minute has passed) and marks its end.
    const fs::path bin = root_ / "bin";
    fs::create_directories(bin);
    record_ = root_ / "opened";
    release_ = root_ / "release";
    ended_ = root_ / "ended";
    const fs::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record_.string()
                          << ".part'\nmv '" << record_.string() << ".part' '" << record_.string()
                          << "'\nfor i in $(seq 1200); do [ -e '" << release_.string()
                          << "' ] && break; sleep 0.05; done\ntouch '" << ended_.string() << "'\n";
    ::chmod(opener.c_str(), 0755);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    ::setenv("PATH", (bin.string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override {
    if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
    MainWindowFixture::TearDown();
  }

  // What the opener was given, once it ran.
  std::string opened() {
    (void)pumpUntil([&] { return fs::exists(record_); }, kEventWait);
    std::ifstream in(record_);
    std::stringstream text;
    text << in.rdbuf();
    fs::remove(record_);
    return text.str();
  }

  // Lets the opener end, and waits until it has.
  void releaseOpener() {
    std::ofstream(release_) << "\n";
    EXPECT_TRUE(pumpUntil([&] { return fs::exists(ended_); }, kEventWait));
    fs::remove(ended_);
    fs::remove(release_);
  }

  fs::path record_;
  fs::path release_;
  fs::path ended_;
  std::string savedPath_;
};

TEST_F(MainWindowOpenerTest, TheOpenerRunsDetachedWithTheTargetAsOneArgument) {
  struct Case {
    bool url;
    std::string target;
  };
  const Case cases[] = {
      {true, "https://example.invalid/a b?q=1;$(touch x)&r='2'"},
      {false, (root_ / "my folder; rm -rf x").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    if (c.url) {
      window_->openUrl(c.target);
    } else {
      window_->openPath(c.target);
    }
    // The opener runs until it is released: a GUI thread that waited for it is back only
    // after its end.
    EXPECT_FALSE(fs::exists(ended_)) << "the GUI thread waited for the opener";
    EXPECT_EQ(opened(), "1\n" + c.target + "\n");
    releaseOpener();
  }
  // Addresses other than http(s) and relative paths never reach the opener.
  window_->openUrl("file:///etc/passwd");
  window_->openPath("relative/folder");
  pump(500);
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace quendix::app::test
