// The recording encoder re-made at a new capture size says what happened, in the log lines the
// host's support reads: the new size on success, a failure as such, and nothing once the
// recording has no encoder left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Logger.h"
#include "host_capture/Recording.h"
#include "platform/fake/FakeClock.h"

namespace quendix::host {
namespace {

namespace fs = std::filesystem;

// Re-makes a recording's encoder four times and compares the log lines of each attempt with the
// expected text. The helper class puts a sink into the process-wide Logger while it lives and
// keeps just the "Capture" lines about the recording encoder. The test empties it after each step,
// so a line is charged to the step that caused it.
class CaptureLogCapture {
 public:
  CaptureLogCapture() : previous_(Logger::instance().level()) {
    // A level below 1 is raised for the helper's lifetime and put back by the destructor; a higher
    // one stays as it is.
    if (previous_ < 1) Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      if (tag != "Capture" || text.find("Recording encoder") == std::string_view::npos) return;
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  ~CaptureLogCapture() {
    // The sink holds this, so it must be gone before the mutex and the lines are destroyed.
    Logger::instance().setTestSink({});
    if (previous_ < 1) Logger::instance().setLevel(previous_);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

 private:
  int previous_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

RecordingEncoderParams params(uint32_t w, uint32_t h) {
  RecordingEncoderParams p;
  p.width = w;
  p.height = h;
  p.fps = 30;
  p.threads = 1;
  p.slices = 1;
  return p;
}

TEST(RecordingReinitLogTest, EachReinitTellsItsOutcome) {
  const fs::path dir = fs::temp_directory_path() / ("qx-reinit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  platform::FakeClock clock;
  {
    auto rec = Recording::start(7, (dir / "r.mp4").string(), params(640, 360), clock, nullptr);
    ASSERT_NE(rec, nullptr);
    CaptureLogCapture log;
    // The order matters: width 0 makes the third step fail and leaves no encoder, which is why the
    // valid 640x360 after it logs nothing.
    const struct {
      const char* name;
      uint32_t width, height;
      std::vector<std::string> lines;
    } steps[] = {
        {"a new size", 480, 270, {"[7] Recording encoder reinit: 480x270"}},
        {"the same size again", 480, 270, {"[7] Recording encoder reinit: 480x270"}},
        {"a size the encoder refuses", 0, 270, {"[7] Recording encoder reinit FAILED"}},
        {"no encoder left to re-make", 640, 360, {}},
    };
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name);
      rec->reopenEncoder(params(step.width, step.height), 26.0F);
      EXPECT_EQ(log.take(), step.lines);
    }
    rec->finalize();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quendix::host
