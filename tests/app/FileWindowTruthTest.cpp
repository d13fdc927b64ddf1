// What the file-transfer window shows is true: the Modified column keeps its time whole in the
// pane, an upload waiting on the user's answer to a conflict is not drawn as an error, and the
// user's own "Don't copy" ends the card as skipped, not as the host's rejection. A real window
// on a private display over a real client and host end.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "TempDir.h"
#include "app/CanvasPresent.h"
#include "app/FileTransferWindow.h"
#include "app/LoopUntil.h"
#include "channels/FileTransferClient.h"
#include "channels/FileTransferHost.h"
#include "channels/FileTransferWindowModel.h"
#include "channels/MemoryFileChannel.h"
#include "platform/draw/CairoCanvas.h"
#include "platform/draw/FontSystem.h"
#include "platform/gui/EventLoop.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using channels::FileTransferClient;
using channels::FileTransferHost;
using channels::MemoryFileChannelPair;
using json = nlohmann::json;

constexpr uint32_t kListBackground = 0x262636;
constexpr uint32_t kColumnLine = 0x47475C;  // the header's lines between its columns
// 2026-12-28 13:04:19 UTC: an afternoon time ("PM").
constexpr time_t kAfternoon = 1798463059;

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

class HeldDialogs final : public FileTransferDialogs {
 public:
  std::vector<Answer> held;
  void askConflict(const ConflictQuestion&, Answer reply) override {
    held.push_back(std::move(reply));
  }
};

// Red: the danger and accent colours the window draws errors and activity with.
bool reddish(uint32_t rgb) {
  const int r = static_cast<int>(rgb >> 16), g = static_cast<int>((rgb >> 8) & 0xFF),
            b = static_cast<int>(rgb & 0xFF);
  return r > 150 && g < 120 && b < 120;
}

class FileWindowTruthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    local_ = root_ / "local";
    hostRoot_ = root_ / "host";
    fs::create_directories(local_);
    fs::create_directories(hostRoot_);
    fs::create_directories(root_ / "home");
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "home").c_str(), 1);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    keepGlDriverLoaded();
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    FileTransferClient::Options clientOptions;
    clientOptions.peerConnected = [] { return true; };
    clientOptions.sessionRunning = [] { return true; };
    client_ = std::make_unique<FileTransferClient>(clientOptions);
    client_->setChannel(pair_.a);
    pair_.a->onText = [this](const json& m) { client_->onMessage(m); };
    pair_.a->onBinary = [this](std::span<const uint8_t> b) { client_->onBinary(b); };
    host_ = std::make_unique<FileTransferHost>(pair_.b, hostRoot_.string(), true);
    pair_.b->onText = [this](const json& m) { host_->onMessage(m); };
    pair_.b->onBinary = [this](std::span<const uint8_t> b) { host_->onBinary(b); };
    client_->onChannelOpen();
  }

  void TearDown() override {
    window_.reset();
    host_.reset();
    pair_.close();
    client_.reset();
    loop_.reset();
  }

  void openWindow() {
    FileTransferWindow::Options options;
    options.english = true;
    options.localFolder = local_.string();
    options.dialogs = &dialogs_;
    window_ = std::make_unique<FileTransferWindow>(*loop_, *client_, options);
    ASSERT_TRUE(window_->show());
    ASSERT_TRUE(runUntil(
        [&] { return !window_->model().remoteFolder().empty() && window_->renderCount() > 0; }));
  }

  bool runUntil(const std::function<bool()>& done) {
    return quendix::testing::runLoopUntil(*loop_, done, std::chrono::seconds(20), std::chrono::milliseconds(20));
  }

  // Runs the loop until a frame drawn after this call is shown.
  void freshFrame() {
    const int before = window_->renderCount();
    window_->invalidate();
    ASSERT_TRUE(runUntil([&] { return window_->renderCount() > before; }));
  }

  uint32_t pixel(int x, int y) {
    int w = 0, h = 0;
    const std::vector<uint8_t>& f = window_->lastFrame(w, h);
    const size_t i = (static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)) * 4;
    return (uint32_t{f[i + 2]} << 16) | (uint32_t{f[i + 1]} << 8) | f[i];
  }

  // Reddish pixels on transfer card 0.
  int redOnTopCard() {
    const auto card =
        FileTransferWindow::cardRect(0, FileTransferWindow::kWidth, FileTransferWindow::kHeight);
    int n = 0;
    for (int y = card->y + 2; y < card->y + card->height - 2; ++y) {
      for (int x = card->x + 2; x < card->x + card->width - 36; ++x) n += reddish(pixel(x, y));
    }
    return n;
  }

  // Selects `name` in a pane and presses Upload (local) or Download (remote).
  void transfer(bool remote, const std::string& name) {
    const auto& m = window_->model();
    const auto& entries = remote ? m.remoteEntries() : m.localEntries();
    int index = -1;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].name == name) index = static_cast<int>(i);
    }
    ASSERT_GE(index, 0) << name;
    const auto l =
        FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
    const auto& list = remote ? l.remoteList : l.localList;
    const int rowY = list.y + 1 + FileTransferWindow::kHeaderHeight +
                     index * FileTransferWindow::kRowHeight + FileTransferWindow::kRowHeight / 2;
    window_->onButton(0, true, list.x + 40, rowY, 1);
    window_->onButton(0, false, list.x + 40, rowY, 1);
    const auto& button = remote ? l.download : l.upload;
    window_->onButton(0, true, button.x + 5, button.y + 5, 1);
    window_->onButton(0, false, button.x + 5, button.y + 5, 1);
  }

  testing::PrivateXvfb xvfb_;
  quendix::test::TempDir temp_{"qx-ftruth"};
  fs::path root_, local_, hostRoot_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  MemoryFileChannelPair pair_;
  std::unique_ptr<FileTransferClient> client_;
  std::unique_ptr<FileTransferHost> host_;
  HeldDialogs dialogs_;
  std::unique_ptr<FileTransferWindow> window_;
};

TEST_F(FileWindowTruthTest, ModifiedColumnKeepsTheTimeWholeInThePane) {
  writeFile(hostRoot_ / "report.txt", "r");
  const timespec times[2] = {{kAfternoon, 0}, {kAfternoon, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (hostRoot_ / "report.txt").c_str(), times, 0), 0);
  openWindow();
  const auto& entries = window_->model().remoteEntries();
  int index = -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == "report.txt") index = static_cast<int>(i);
  }
  ASSERT_GE(index, 0);
  EXPECT_EQ(window_->model().cellText(entries[static_cast<size_t>(index)], 3),
            "12/28/2026 01:04:19 PM");
  freshFrame();

  // The row's text ends inside the pane: nothing is drawn in the last pixels before its frame.
  const auto l =
      FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
  const int top = l.remoteList.y + 1 + FileTransferWindow::kHeaderHeight +
                  index * FileTransferWindow::kRowHeight;
  const int edge = l.remoteList.x + l.remoteList.width - 1;  // the frame's column
  int rightmostText = -1;
  for (int y = top; y < top + FileTransferWindow::kRowHeight; ++y) {
    for (int x = l.remoteList.x + 1; x < edge; ++x) {
      if (pixel(x, y) != kListBackground) rightmostText = std::max(rightmostText, x);
    }
  }
  ASSERT_GT(rightmostText, 0) << "the row is drawn";
  EXPECT_LT(rightmostText, edge - 3) << "the Modified text runs into the pane's edge";
}

// Modified texts of wide digits: the column is as wide as the rows shown need, measured in the
// window's own font, so each row's text is drawn whole (its ink as wide as the text), neither
// cut at its date nor run past the pane.
TEST_F(FileWindowTruthTest, EveryRowsModifiedTextIsDrawnWhole) {
  struct Stamp {
    const char* name;
    int year, month, day, hour, minute, second;
  };
  const Stamp stamps[] = {
      {"a.txt", 2028, 8, 28, 20, 58, 58}, {"b.txt", 2026, 12, 28, 22, 58, 58},
      {"c.txt", 2029, 9, 29, 21, 59, 59}, {"d.txt", 2026, 6, 26, 18, 46, 46},
      {"e.txt", 2026, 12, 28, 12, 0, 0},
  };
  for (const Stamp& s : stamps) {
    writeFile(hostRoot_ / s.name, "m");
    tm t{};
    t.tm_year = s.year - 1900;
    t.tm_mon = s.month - 1;
    t.tm_mday = s.day;
    t.tm_hour = s.hour;
    t.tm_min = s.minute;
    t.tm_sec = s.second;
    const time_t when = ::timegm(&t);
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (hostRoot_ / s.name).c_str(), times, 0), 0);
  }
  openWindow();
  freshFrame();

  // The window's font and its measure, as the window sets them up.
  const auto fonts = platform::draw::FontSystem::create();
  const platform::draw::TextFormat normal{1, registerTextFonts(fonts.get()), 400, 13,
                                          platform::draw::Align::Leading};
  platform::draw::CairoCanvas measure(fonts.get(), 16, 16);

  const auto l =
      FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
  const auto& pane = l.remoteList;
  const int edge = pane.x + pane.width - 1;  // the frame's column
  // The column lines of the header: the Modified column starts after the third.
  const int headerTop = pane.y + 1;
  std::vector<int> lines;
  for (int x = pane.x + 1; x < edge; ++x) {
    bool line = true;
    for (int y = headerTop + 3; y < headerTop + FileTransferWindow::kHeaderHeight - 4; ++y) {
      line = line && pixel(x, y) == kColumnLine;
    }
    if (line) lines.push_back(x);
  }
  ASSERT_GE(lines.size(), 3u) << "the header's column lines";
  const int modifiedLeft = lines[2] + 1;

  const auto& entries = window_->model().remoteEntries();
  size_t checked = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string text = window_->model().cellText(entries[i], 3);
    if (text.empty()) continue;  // ".."
    ++checked;
    SCOPED_TRACE(text);
    const int width = static_cast<int>(std::ceil(measure.textWidth(text, &normal, 1e5f, 1e5f)));
    const int top = headerTop + FileTransferWindow::kHeaderHeight +
                    static_cast<int>(i) * FileTransferWindow::kRowHeight;
    int left = edge, right = -1;
    for (int y = top; y < top + FileTransferWindow::kRowHeight; ++y) {
      for (int x = modifiedLeft; x < edge; ++x) {
        if (pixel(x, y) == kListBackground) continue;
        left = std::min(left, x);
        right = std::max(right, x);
      }
    }
    ASSERT_GT(right, 0) << "the row's Modified text is drawn";
    // Ink sits inside a glyph's advance by a pixel or two; the date given up for "…" is far more.
    EXPECT_GE(right - left + 1, width - 4) << "drawn " << right - left + 1 << " of " << width;
    EXPECT_LT(right, edge - 3) << "the text runs into the pane's edge";
  }
  EXPECT_EQ(checked, std::size(stamps));
}

TEST_F(FileWindowTruthTest, AConflictWaitingAndTheUsersSkipAreNoErrors) {
  writeFile(local_ / "doc.bin", std::string(40000, 'x'));
  writeFile(hostRoot_ / "doc.bin", "host's own");
  openWindow();
  const auto& model = window_->model();
  int index = -1;
  for (size_t i = 0; i < model.localEntries().size(); ++i) {
    if (model.localEntries()[i].name == "doc.bin") index = static_cast<int>(i);
  }
  ASSERT_GE(index, 0);
  const auto l =
      FileTransferWindow::layoutFor(FileTransferWindow::kWidth, FileTransferWindow::kHeight);
  const int rowY = l.localList.y + 1 + FileTransferWindow::kHeaderHeight +
                   index * FileTransferWindow::kRowHeight + FileTransferWindow::kRowHeight / 2;
  window_->onButton(0, true, l.localList.x + 40, rowY, 1);
  window_->onButton(0, false, l.localList.x + 40, rowY, 1);
  window_->onButton(0, true, l.upload.x + 5, l.upload.y + 5, 1);
  window_->onButton(0, false, l.upload.x + 5, l.upload.y + 5, 1);

  // The host asks; while the question waits the card is not red.
  ASSERT_TRUE(runUntil([&] { return dialogs_.held.size() == 1; }));
  freshFrame();
  EXPECT_EQ(redOnTopCard(), 0) << "the waiting upload is drawn as an error";

  // "Don't copy": the host's file stays and the card ends without an error.
  dialogs_.held.front()(FileTransferDialogs::kSkip);
  ASSERT_TRUE(runUntil([&] { return !client_->uploadActive(); }));
  ASSERT_TRUE(runUntil([&] { return !model.rows().empty() && model.rows().front().state != 1; }));
  freshFrame();
  EXPECT_EQ(redOnTopCard(), 0) << "the user's own skip is drawn as an error";
  EXPECT_EQ(model.status().rfind("Error", 0), std::string::npos) << model.status();
  std::ifstream in(hostRoot_ / "doc.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "host's own");
}

TEST_F(FileWindowTruthTest, ADownloadWaitingOnTheQuestionAndTheUsersSkipAreNoErrors) {
  writeFile(hostRoot_ / "doc.bin", std::string(40000, 'h'));
  writeFile(local_ / "doc.bin", "mine");
  openWindow();
  const auto& model = window_->model();
  transfer(true, "doc.bin");
  ASSERT_FALSE(HasFatalFailure());

  // The whole file is in and the question waits: the card is neither red nor "Downloading".
  ASSERT_TRUE(runUntil([&] { return dialogs_.held.size() == 1; }));
  freshFrame();
  EXPECT_EQ(redOnTopCard(), 0) << "the download waiting on the question is drawn as active";

  // "Don't copy" (and "Cancel" alike): the user's own choice, not an error.
  dialogs_.held.front()(FileTransferDialogs::kSkip);
  ASSERT_TRUE(runUntil([&] { return !model.rows().empty() && model.rows().front().state != 1; }));
  freshFrame();
  EXPECT_EQ(redOnTopCard(), 0) << "the user's own skip is drawn as an error";
  EXPECT_EQ(model.status(), "Conflict — skipped");
  std::ifstream in(local_ / "doc.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
  // The finished card closes with its mark, as any finished card does.
  window_->closeTransferRow(0);
  EXPECT_TRUE(model.rows().empty());
}

// The cards state each file's size, not its chunks of 16 KiB rounded up.
TEST_F(FileWindowTruthTest, CardsStateTheFilesTrueSizes) {
  struct Case {
    const char* name;
    size_t bytes;
    bool upload;
    const char* detail;
  };
  const Case cases[] = {
      {"two.bin", 2000, false, "1.95 KiB"},
      {"twenty.bin", 20000, false, "19.53 KiB"},
      {"thirty.bin", 30000, true, "29.30 KiB"},
  };
  for (const Case& c : cases) {
    writeFile((c.upload ? local_ : hostRoot_) / c.name, std::string(c.bytes, 'b'));
  }
  openWindow();
  const auto& model = window_->model();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transfer(!c.upload, c.name);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(runUntil([&] { return model.rows().front().state == 2; }))
        << model.rowStateLine(model.rows().front());
    EXPECT_EQ(model.rowDetail(model.rows().front()), c.detail);
    // The remote pane refreshes after an upload; the next download waits for it.
    ASSERT_TRUE(runUntil([&] { return !model.status().starts_with("Loading"); }));
  }
}

}  // namespace
}  // namespace quendix::app
