// A link or folder that nothing can open is said on screen, not only in the log: with no
// opener installed, and with an opener that reports it has no program for the target.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "MainWindowFixture.h"
#include "platform/gui/MessageBox.h"

namespace quendix::app::test {
namespace {

using namespace std::chrono_literals;

class OpenerNoticeTest : public MainWindowFixture {
 protected:
  void SetUp() override {
    MainWindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bin_ = root_ / "opener-bin";
    fs::create_directories(bin_);
    const char* path = std::getenv("PATH");
    savedPath_ = path != nullptr ? path : "";
    // Only this folder: no opener is found unless a case puts one here.
    ::setenv("PATH", bin_.c_str(), 1);
  }
  void TearDown() override {
    if (!savedPath_.empty()) ::setenv("PATH", savedPath_.c_str(), 1);
    MainWindowFixture::TearDown();
  }

  fs::path bin_;
  std::string savedPath_;
};

TEST_F(OpenerNoticeTest, NothingToOpenWithIsSaidOnScreen) {
  const struct {
    const char* name;
    const char* opener;  // the script put in place as xdg-open, or none
  } cases[] = {
      {"no opener installed", nullptr},
      {"the opener finds no program", "#!/bin/sh\nexit 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin_ / "xdg-open");
    if (c.opener != nullptr) {
      std::ofstream(bin_ / "xdg-open") << c.opener;
      ::chmod((bin_ / "xdg-open").c_str(), 0755);
    }
    const int before = window_->noticesShown();
    window_->openUrl("https://example.invalid/about");
    ASSERT_TRUE(pumpUntil([&] { return window_->noticesShown() > before; }, 20s))
        << "no box told the user";
    const std::optional<platform::gui::OpenMessageBox> box = platform::gui::openMessageBox();
    if (box) {
      EXPECT_EQ(box->window->title(), "Cannot open");
      box->window->requestClose();
    }
    ASSERT_TRUE(pumpUntil([&] { return !window_->noticeUp(); }, 20s));
  }
}

}  // namespace
}  // namespace quendix::app::test
