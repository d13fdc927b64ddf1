// The host display's picture for the session bench: a static desktop or moving content, with
// a frame counter stamped into it as a row of black and white blocks.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace quendix::bench {

using Clock = std::chrono::steady_clock;

// The host display's size unless a case names another.
inline constexpr int kWidth = 1920, kHeight = 1080;
// The counter: kBits blocks of kBlock pixels, then one parity block, at (kMarkX, kMarkY).
inline constexpr int kBits = 16, kBlock = 32, kMarkX = 96, kMarkY = 96;
inline constexpr int kMarkBlocks = kBits + 1;
inline constexpr size_t kMaxCounter = 1u << kBits;

// This process's steady clock in nanoseconds: the stamps of both displays.
int64_t nowNs();

// kPan: a textured picture panning in 30 steps, then jumping back (each second at 30 fps) to
// its start, noise and all: the worst case. kScroll: a page of text scrolling smoothly.
// kNatural: a stand-in for filmed video, a smooth scene under a slow camera move with fresh
// film grain in every frame. kFilled: ffmpeg's test pattern under strong grain that is new in
// every frame (a second of it, played in a loop): it needs more than any narrow path.
enum class Content { kStatic, kPan, kScroll, kNatural, kFilled };

class HostPainter {
 public:
  // Paints a `width` x `height` display.
  explicit HostPainter(const std::string& display, int width = kWidth, int height = kHeight);
  ~HostPainter();
  bool ok() const { return ok_; }
  int width() const { return w_; }
  int height() const { return h_; }
  // Makes the pictures of `content` (done by the first startTicking of it otherwise); false
  // when they cannot be made (kFilled without ffmpeg).
  bool prepare(Content content);

  // Draws a new counter value every interval in [minGap, maxGap] (uniform, so the changes do
  // not lock to the host's capture tick), over the static desktop or the panning picture.
  void startTicking(Content content, std::chrono::microseconds minGap,
                    std::chrono::microseconds maxGap);
  void stopTicking();
  // The last value drawn, and when a value was drawn (0: never).
  uint32_t counter() const { return counter_; }
  int64_t stamp(uint32_t value) const { return value < kMaxCounter ? stamps_[value].load() : 0; }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  void fill(uint32_t rgb, int x, int y, int w, int h, xcb_drawable_t on = 0);
  // On the back picture. A plain desktop: a background, two "windows" with title bars and some
  // lines of "text".
  void drawDesktop();
  void drawMarker(uint32_t value);
  // Thirty frames of a pan across a textured picture: every pixel changes every frame, as in
  // a video, but an encoder can follow the motion.
  void makeVideoFrames();
  // Thirty frames of the filled picture, made by ffmpeg; false when it made none.
  bool makeFilledFrames();

  // A page of text, kScrollPeriod rows long and repeating, on a pixmap a screen taller, so
  // that any scroll offset below the period is one copy. Text in the server's built-in font,
  // in paragraphs of ragged lines with a heading now and then.
  static constexpr int kLineHeight = 16, kScrollPeriod = 140 * kLineHeight, kScrollStep = 6;
  void makeScrollPage();
  static std::string words(std::mt19937& rng, size_t count);

  // The natural-video stand-in: a smooth scene larger than the screen (soft colour fields
  // and lit shapes), of which a window moves steadily and turns at the edges, plus grain of
  // a few levels that is new in every frame, as on film or a camera sensor.
  static constexpr int kSceneSpanX = 800, kSceneSpanY = 400;
  int sceneW() const { return w_ + kSceneSpanX; }
  int sceneH() const { return h_ + kSceneSpanY; }
  void makeNaturalScene();
  static constexpr size_t kGrainShift = 1u << 16;
  static int bounce(uint32_t step, int span);
  // Frame `value` of the natural stand-in into natural_: two pixels across and one down per
  // frame, fresh grain.
  void makeNaturalFrame(uint32_t value);

  const int w_, h_;
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_pixmap_t page_ = 0, natural_ = 0;
  std::vector<uint32_t> scene_, naturalStrip_;
  std::vector<int8_t> grain_;
  std::mt19937 grainRng_{9};
  xcb_pixmap_t back_ = 0;  // the picture is drawn here, then copied to the window
  xcb_gcontext_t gc_ = 0;
  std::vector<xcb_pixmap_t> frames_, filled_;
  bool scrollMade_ = false, naturalMade_ = false, filledTried_ = false;
  bool ok_ = false;
  std::vector<std::atomic<int64_t>> stamps_;
  std::atomic<uint32_t> counter_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quendix::bench
