// qx-session-bench: whole sessions on this machine, measured from outside the programs.
//
// quendix-signal on loopback, quendix-service hosting a private 1920x1080 Xvfb display and the
// quendix GUI on a second Xvfb display, logged in with xdotool as a user would. This process
// draws on the host display (a static desktop, or a panning full-screen picture) and stamps a
// frame counter into it as a row of black and white blocks; a second thread reads that row
// back from the viewer display every millisecond. Both stamps come from this process's steady
// clock, so a latency is the time from the host display changing to the viewer's pixels
// showing the change. CPU time comes from /proc/<pid>/stat, bytes on the wire from the
// counters of the loopback interface of the session's own network namespace.
//
// Loss cases run the session through the relay of quendix-signal with LossyForwarder posing
// as the relay (40 ms round trip); they are skipped when no video arrives that way.
//
// Prints one line per figure: "<case>.<figure> <value>".
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <regex>

#include "PrivateXvfb.h"
#include "e2e/EndToEndSupport.h"
#include "e2e/LiveSessionSupport.h"
#include "e2e/ServiceSupport.h"
#include "net/support/SignalProcess.h"
#include "platform/gui/PopupMenu.h"
#include "tools/LossyForwarder.h"

extern char** environ;

namespace quendix::bench {
namespace {

using e2e::Child;
using e2e::environmentWith;
using e2e::eventually;
using e2e::fileSize;
using e2e::readFile;
using e2e::run;
using e2e::RunResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kInsideFlag = "QX_BENCH_INSIDE";
constexpr const char* kSessionAddress = "10.213.0.1";
constexpr const char* kPassword = "bench-Pass-4711";
constexpr int kWidth = 1920, kHeight = 1080;
// The counter: kBits blocks of kBlock pixels, then one parity block, at (kMarkX, kMarkY).
constexpr int kBits = 16, kBlock = 32, kMarkX = 96, kMarkY = 96;
constexpr int kMarkBlocks = kBits + 1;
constexpr size_t kMaxCounter = 1u << kBits;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

void figure(const std::string& name, double value, int decimals = 1) {
  std::printf("%s %.*f\n", name.c_str(), decimals, value);
  std::fflush(stdout);
}
void note(const std::string& name, const std::string& text) {
  std::printf("%s %s\n", name.c_str(), text.c_str());
  std::fflush(stdout);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const double rank = p / 100.0 * static_cast<double>(v.size() - 1);
  const size_t lo = static_cast<size_t>(rank);
  const size_t hi = std::min(lo + 1, v.size() - 1);
  return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

// The first of two display numbers the sessions' Xvfb servers take (the host's, then the
// viewer's), for a machine where display numbers are handed out; -1: any free ones.
int gDisplayBase = -1;

// ---------------------------------------------------------------------------------------------
// The host display's picture.

// kPan: a textured picture panning in 30 steps, then jumping back (each second at 30 fps) to
// its start, noise and all: the worst case. kScroll: a page of text scrolling smoothly.
// kNatural: a stand-in for filmed video, a smooth scene under a slow camera move with fresh
// film grain in every frame.
enum class Content { kStatic, kPan, kScroll, kNatural };

class HostPainter {
 public:
  explicit HostPainter(const std::string& display) : stamps_(kMaxCounter) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    const uint32_t values[] = {screen_->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    xcb_map_window(c_, window_);
    back_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, back_, window_, kWidth, kHeight);
    makeVideoFrames();
    makeScrollPage();
    makeNaturalScene();
    drawDesktop();
    drawMarker(0);
    xcb_copy_area(c_, back_, window_, gc_, 0, 0, 0, 0, kWidth, kHeight);
    sync();
    ok_ = true;
  }
  ~HostPainter() {
    stopTicking();
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }

  // Draws a new counter value every interval in [minGap, maxGap] (uniform, so the changes do
  // not lock to the host's capture tick), over the static desktop or the panning picture.
  void startTicking(Content content, std::chrono::microseconds minGap,
                    std::chrono::microseconds maxGap) {
    stopTicking();
    stop_ = false;
    if (content == Content::kStatic) {
      drawDesktop();
      drawMarker(counter_);
      xcb_copy_area(c_, back_, window_, gc_, 0, 0, 0, 0, kWidth, kHeight);
      sync();
    }
    if (content == Content::kNatural) makeNaturalFrame(counter_ + 1);
    thread_ = std::thread([this, content, minGap, maxGap] {
      std::mt19937 rng(14);
      std::uniform_int_distribution<int64_t> gap(minGap.count(), maxGap.count());
      auto next = Clock::now();
      while (!stop_) {
        next += std::chrono::microseconds(gap(rng));
        std::this_thread::sleep_until(next);
        const uint32_t value = counter_ + 1;
        if (value >= kMaxCounter) break;
        stamps_[value] = nowNs();
        // Each change reaches the window in one request, so that no capture sees half of it.
        // The picture itself is ready in a pixmap before the stamp.
        if (content == Content::kStatic) {
          drawMarker(value);
          xcb_copy_area(c_, back_, window_, gc_, kMarkX - 8, kMarkY - 8, kMarkX - 8, kMarkY - 8,
                        kMarkBlocks * kBlock + 16, kBlock + 16);
        } else {
          if (content == Content::kPan) {
            xcb_copy_area(c_, frames_[value % frames_.size()], back_, gc_, 0, 0, 0, 0, kWidth,
                          kHeight);
          } else if (content == Content::kScroll) {
            const int offset = static_cast<int>(value * kScrollStep % kScrollPeriod);
            xcb_copy_area(c_, page_, back_, gc_, 0, static_cast<int16_t>(offset), 0, 0, kWidth,
                          kHeight);
          } else {
            xcb_copy_area(c_, natural_, back_, gc_, 0, 0, 0, 0, kWidth, kHeight);
          }
          drawMarker(value);
          xcb_copy_area(c_, back_, window_, gc_, 0, 0, 0, 0, kWidth, kHeight);
        }
        sync();
        counter_ = value;
        // The next natural frame is made now, outside the next change's latency.
        if (content == Content::kNatural) makeNaturalFrame(value + 1);
        if (Clock::now() > next + 200ms) next = Clock::now();  // fell behind: do not burst
      }
    });
  }
  void stopTicking() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The last value drawn, and when a value was drawn (0: never).
  uint32_t counter() const { return counter_; }
  int64_t stamp(uint32_t value) const { return value < kMaxCounter ? stamps_[value].load() : 0; }

 private:
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }
  void fill(uint32_t rgb, int x, int y, int w, int h, xcb_drawable_t on = 0) {
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y),
                            static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
    xcb_poly_fill_rectangle(c_, on != 0 ? on : back_, gc_, 1, &r);
  }
  // On the back picture. A plain desktop: a background, two "windows" with title bars and some
  // lines of "text".
  void drawDesktop() {
    fill(0x3A6EA5, 0, 0, kWidth, kHeight);
    fill(0xF0F0F0, 300, 200, 900, 600);
    fill(0x2B579A, 300, 200, 900, 32);
    for (int line = 0; line < 20; ++line)
      fill(0x404040, 330, 260 + line * 26, 300 + (line * 97) % 500, 10);
    fill(0xFAFAFA, 1000, 450, 700, 500);
    fill(0x1E7145, 1000, 450, 700, 32);
    fill(0x202020, 0, kHeight - 48, kWidth, 48);
  }
  void drawMarker(uint32_t value) {
    fill(0x808080, kMarkX - 8, kMarkY - 8, kMarkBlocks * kBlock + 16, kBlock + 16);
    int ones = 0;
    for (int i = 0; i < kMarkBlocks; ++i) {
      bool bit;
      if (i < kBits) {
        bit = (value >> i) & 1;
        ones += bit;
      } else {
        bit = ones & 1;
      }
      fill(bit ? 0xFFFFFF : 0x000000, kMarkX + i * kBlock, kMarkY, kBlock, kBlock);
    }
  }
  // Thirty frames of a pan across a textured picture: every pixel changes every frame, as in
  // a video, but an encoder can follow the motion.
  void makeVideoFrames() {
    constexpr int kFrames = 30, kStepX = 7, kStepY = 3;
    const int tw = kWidth + kFrames * kStepX, th = kHeight + kFrames * kStepY;
    std::vector<uint32_t> texture(static_cast<size_t>(tw) * th);
    std::mt19937 rng(7);
    for (int y = 0; y < th; ++y) {
      for (int x = 0; x < tw; ++x) {
        const double a = std::sin(x / 53.0) * std::cos(y / 41.0);
        const double b = std::sin((x + y) / 19.0);
        const int noise = static_cast<int>(rng() % 24);
        const auto ch = [&](double v, int off) {
          return std::clamp(static_cast<int>(128 + 90 * v) + noise + off, 0, 255);
        };
        texture[static_cast<size_t>(y) * tw + x] =
            (ch(a, 0) << 16) | (ch(b, -20) << 8) | ch(0.5 * a + 0.5 * b, 10);
      }
    }
    constexpr int kRows = 60;
    std::vector<uint32_t> strip(static_cast<size_t>(kWidth) * kRows);
    for (int f = 0; f < kFrames; ++f) {
      const xcb_pixmap_t p = xcb_generate_id(c_);
      xcb_create_pixmap(c_, screen_->root_depth, p, window_, kWidth, kHeight);
      for (int y0 = 0; y0 < kHeight; y0 += kRows) {
        for (int y = 0; y < kRows; ++y) {
          std::memcpy(&strip[static_cast<size_t>(y) * kWidth],
                      &texture[static_cast<size_t>(y0 + y + f * kStepY) * tw + f * kStepX],
                      kWidth * 4);
        }
        xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, p, gc_, kWidth, kRows, 0,
                      static_cast<int16_t>(y0), 0, screen_->root_depth,
                      static_cast<uint32_t>(strip.size() * 4),
                      reinterpret_cast<const uint8_t*>(strip.data()));
      }
      sync();
      frames_.push_back(p);
    }
  }

  // A page of text, kScrollPeriod rows long and repeating, on a pixmap a screen taller, so
  // that any scroll offset below the period is one copy. Text in the server's built-in font,
  // in paragraphs of ragged lines with a heading now and then.
  static constexpr int kLineHeight = 16, kScrollPeriod = 140 * kLineHeight, kScrollStep = 6;
  void makeScrollPage() {
    page_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, page_, window_, kWidth, kScrollPeriod + kHeight);
    fill(0xFFFFFF, 0, 0, kWidth, kScrollPeriod + kHeight, page_);
    const xcb_font_t font = xcb_generate_id(c_);
    xcb_open_font(c_, font, 5, "fixed");
    const xcb_gcontext_t text = xcb_generate_id(c_);
    const uint32_t values[] = {0x202020, 0xFFFFFF, font};
    xcb_create_gc(c_, text, page_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, values);
    const uint32_t heading[] = {0x1F4E79, 0xFFFFFF};
    const uint32_t body[] = {0x202020, 0xFFFFFF};
    std::vector<std::string> lines;
    std::mt19937 rng(5);
    while (lines.size() < kScrollPeriod / kLineHeight) {
      if (rng() % 4 == 0) {  // a heading, then a paragraph
        lines.emplace_back("");
        lines.emplace_back(std::to_string(lines.size()) + ". " + words(rng, 4 + rng() % 5));
        lines.emplace_back("");
      }
      const int paragraph = 3 + static_cast<int>(rng() % 7);
      for (int i = 0; i < paragraph; ++i)
        lines.push_back(words(rng, i + 1 == paragraph ? 6 + rng() % 14 : 22 + rng() % 6));
      lines.emplace_back("");
    }
    lines.resize(kScrollPeriod / kLineHeight);
    for (int y = 0; y < kScrollPeriod + kHeight; y += kLineHeight) {
      const std::string& line = lines[static_cast<size_t>(y % kScrollPeriod / kLineHeight)];
      if (line.empty()) continue;
      const bool isHeading = std::isdigit(static_cast<unsigned char>(line[0])) != 0;
      xcb_change_gc(c_, text, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, isHeading ? heading : body);
      const int x = isHeading ? 320 : 340;
      for (size_t at = 0; at < line.size(); at += 250) {  // ImageText8 takes 255 at most
        const std::string part = line.substr(at, 250);
        xcb_image_text_8(c_, static_cast<uint8_t>(part.size()), page_, text,
                         static_cast<int16_t>(x + static_cast<int>(at) * 6),
                         static_cast<int16_t>(y + 12), part.c_str());
      }
    }
    xcb_free_gc(c_, text);
    xcb_close_font(c_, font);
    sync();
  }
  static std::string words(std::mt19937& rng, size_t count) {
    std::string out;
    for (size_t w = 0; w < count; ++w) {
      if (!out.empty()) out += ' ';
      const size_t length = 1 + rng() % 3 + rng() % 6;
      for (size_t i = 0; i < length; ++i) out += static_cast<char>('a' + rng() % 26);
      if (rng() % 9 == 0) out += ',';
    }
    return out + '.';
  }

  // The natural-video stand-in: a smooth scene larger than the screen (soft colour fields
  // and lit shapes), of which a window moves steadily and turns at the edges, plus grain of
  // a few levels that is new in every frame, as on film or a camera sensor.
  static constexpr int kSceneSpanX = 800, kSceneSpanY = 400;
  static constexpr int kSceneW = kWidth + kSceneSpanX, kSceneH = kHeight + kSceneSpanY;
  void makeNaturalScene() {
    scene_.resize(static_cast<size_t>(kSceneW) * kSceneH);
    struct Blob {
      double x, y, r, red, green, blue;
    };
    std::mt19937 rng(3);
    std::vector<Blob> blobs;
    for (int i = 0; i < 14; ++i) {
      blobs.push_back({static_cast<double>(rng() % kSceneW), static_cast<double>(rng() % kSceneH),
                       80.0 + rng() % 260, -60.0 + rng() % 120, -60.0 + rng() % 120,
                       -60.0 + rng() % 120});
    }
    for (int y = 0; y < kSceneH; ++y) {
      for (int x = 0; x < kSceneW; ++x) {
        // Sky to ground, with slow undulations.
        const double t = static_cast<double>(y) / kSceneH;
        double r = 70 + 110 * t + 20 * std::sin(x / 310.0);
        double g = 110 + 60 * t + 15 * std::sin((x + y) / 270.0);
        double b = 190 - 120 * t + 10 * std::cos(x / 190.0);
        for (const Blob& o : blobs) {
          const double dx = x - o.x, dy = y - o.y;
          const double k = std::exp(-(dx * dx + dy * dy) / (2 * o.r * o.r));
          r += o.red * k;
          g += o.green * k;
          b += o.blue * k;
        }
        const auto ch = [](double v) { return static_cast<uint32_t>(std::clamp(v, 0.0, 255.0)); };
        scene_[static_cast<size_t>(y) * kSceneW + x] = (ch(r) << 16) | (ch(g) << 8) | ch(b);
      }
    }
    // Grain: a triangular spread of about +-6 levels, read from a random place each frame.
    grain_.resize(static_cast<size_t>(kWidth) * kHeight + kGrainShift);
    for (auto& v : grain_)
      v = static_cast<int8_t>(static_cast<int>(rng() % 7) - 3 + static_cast<int>(rng() % 7) - 3);
    natural_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, natural_, window_, kWidth, kHeight);
  }
  static constexpr size_t kGrainShift = 1u << 16;
  static int bounce(uint32_t step, int span) {
    const int phase = static_cast<int>(step % static_cast<uint32_t>(2 * span));
    return phase < span ? phase : 2 * span - phase;
  }
  // Frame `value` of the natural stand-in into natural_: two pixels across and one down per
  // frame, fresh grain.
  void makeNaturalFrame(uint32_t value) {
    const int ox = bounce(value * 2, kSceneSpanX), oy = bounce(value, kSceneSpanY);
    const size_t shift = grainRng_() % kGrainShift;
    constexpr int kRows = 60;
    std::vector<uint32_t>& strip = naturalStrip_;
    strip.resize(static_cast<size_t>(kWidth) * kRows);
    for (int y0 = 0; y0 < kHeight; y0 += kRows) {
      for (int y = 0; y < kRows; ++y) {
        const uint32_t* src = &scene_[static_cast<size_t>(y0 + y + oy) * kSceneW + ox];
        const int8_t* grain = &grain_[shift + static_cast<size_t>(y0 + y) * kWidth];
        uint32_t* dst = &strip[static_cast<size_t>(y) * kWidth];
        for (int x = 0; x < kWidth; ++x) {
          const int n = grain[x];
          const auto ch = [n](uint32_t v) {
            return static_cast<uint32_t>(std::clamp(static_cast<int>(v & 255) + n, 0, 255));
          };
          const uint32_t p = src[x];
          dst[x] = (ch(p >> 16) << 16) | (ch(p >> 8) << 8) | ch(p);
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, natural_, gc_, kWidth, kRows, 0,
                    static_cast<int16_t>(y0), 0, screen_->root_depth,
                    static_cast<uint32_t>(strip.size() * 4),
                    reinterpret_cast<const uint8_t*>(strip.data()));
    }
    xcb_flush(c_);
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_pixmap_t page_ = 0, natural_ = 0;
  std::vector<uint32_t> scene_, naturalStrip_;
  std::vector<int8_t> grain_;
  std::mt19937 grainRng_{9};
  xcb_pixmap_t back_ = 0;  // the picture is drawn here, then copied to the window
  xcb_gcontext_t gc_ = 0;
  std::vector<xcb_pixmap_t> frames_;
  bool ok_ = false;
  std::vector<std::atomic<int64_t>> stamps_;
  std::atomic<uint32_t> counter_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// The viewer display's pixels.

struct Presented {
  uint32_t value;
  int64_t at;
};

class ViewerReader {
 public:
  // `painter` says which counter values were drawn: a read of any other value is a misread.
  ViewerReader(const std::string& display, uint32_t window, const HostPainter& painter)
      : window_(window), painter_(painter) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    thread_ = std::thread([this] { loop(); });
  }
  ~ViewerReader() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  // The newest counter value on screen (0 before any), and the window's client size.
  uint32_t latest() const { return latest_; }
  std::string geometry() const {
    std::lock_guard lock(mutex_);
    return std::to_string(w_) + "x" + std::to_string(h_);
  }
  // Reads of the marker row so far, and those that did not read as a counter.
  uint64_t reads() const { return reads_; }
  uint64_t unclear() const { return unclear_; }
  // Clean reads of an older counter than one already seen: an old picture shown again.
  uint64_t stale() const { return stale_; }
  // Reads that passed the parity but name a value never drawn (a damaged picture): counted
  // among the unclear ones and otherwise ignored. Taken for real, one such read would raise
  // the latest value above everything drawn after it, and every later read would be stale.
  uint64_t misread() const { return misread_; }
  std::vector<Presented> since(uint32_t first) const {
    std::lock_guard lock(mutex_);
    std::vector<Presented> out;
    for (const Presented& p : seen_)
      if (p.value >= first) out.push_back(p);
    return out;
  }

 private:
  bool locate() {
    auto* geo = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, window_), nullptr);
    auto* pos = xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window_, root_, 0, 0), nullptr);
    bool ok = geo && pos && geo->width > 0 && geo->height > 0;
    if (ok) {
      std::lock_guard lock(mutex_);
      w_ = geo->width;
      h_ = geo->height;
      // The session menu strip sits at the top of the window; the picture is fitted into
      // the rest with bars.
      const int strip = platform::gui::kMenuBarHeight;
      const int videoH = std::max(1, h_ - strip);
      scale_ = std::min(static_cast<double>(w_) / kWidth, static_cast<double>(videoH) / kHeight);
      ox_ = pos->dst_x + (w_ - kWidth * scale_) / 2;
      oy_ = pos->dst_y + strip + (videoH - kHeight * scale_) / 2;
    }
    free(geo);
    free(pos);
    return ok;
  }
  // The counter in the marker row, or nothing when the row does not read as one.
  std::optional<uint32_t> read() {
    const int x0 = static_cast<int>(ox_ + kMarkX * scale_);
    const int y0 = static_cast<int>(oy_ + kMarkY * scale_);
    const int w = static_cast<int>(kMarkBlocks * kBlock * scale_) + 1;
    const int h = static_cast<int>(kBlock * scale_) + 1;
    auto* image =
        xcb_get_image_reply(c_,
                            xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_,
                                          static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                                          static_cast<uint16_t>(w), static_cast<uint16_t>(h), ~0u),
                            nullptr);
    if (!image) return std::nullopt;
    std::optional<uint32_t> out;
    if (xcb_get_image_data_length(image) >= w * h * 4) {
      const uint8_t* p = xcb_get_image_data(image);
      uint32_t value = 0;
      int ones = 0;
      bool clear = true;
      for (int i = 0; i < kMarkBlocks && clear; ++i) {
        const int cx = static_cast<int>((i * kBlock + kBlock / 2) * scale_);
        const int cy = static_cast<int>(kBlock / 2 * scale_);
        int sum = 0;
        for (int dy = -3; dy <= 3; ++dy)
          for (int dx = -3; dx <= 3; ++dx) sum += p[((cy + dy) * w + cx + dx) * 4 + 1];
        const int mean = sum / 49;
        if (debug_) std::fprintf(stderr, "%d ", mean);
        if (mean > 64 && mean < 192) clear = false;  // neither black nor white: mid-change
        const bool bit = mean >= 128;
        if (i < kBits) {
          value |= static_cast<uint32_t>(bit) << i;
          ones += bit;
        } else if (bit != static_cast<bool>(ones & 1)) {
          clear = false;
        }
      }
      if (debug_) std::fprintf(stderr, "-> %s\n", clear ? "ok" : "unclear");
      if (clear) out = value;
    }
    free(image);
    return out;
  }
  void loop() {
    auto nextLocate = Clock::now();
    bool located = false;
    while (!stop_) {
      if (Clock::now() >= nextLocate) {
        located = locate();
        nextLocate = Clock::now() + 1s;
      }
      if (located) {
        std::optional<uint32_t> v = read();
        const int64_t at = nowNs();
        ++reads_;
        if (v && *v != 0 && painter_.stamp(*v) == 0) {
          ++misread_;
          v.reset();
        }
        if (!v) ++unclear_;
        if (v && *v < latest_) ++stale_;
        if (v && *v > latest_) {
          std::lock_guard lock(mutex_);
          seen_.push_back({*v, at});
          latest_ = *v;
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_, root_ = 0;
  mutable std::mutex mutex_;
  int w_ = 0, h_ = 0;
  double scale_ = 1, ox_ = 0, oy_ = 0;
  std::vector<Presented> seen_;
  std::atomic<uint32_t> latest_{0};
  const HostPainter& painter_;
  std::atomic<uint64_t> reads_{0}, unclear_{0}, stale_{0}, misread_{0};
  bool debug_ = std::getenv("QX_BENCH_DEBUG") != nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---------------------------------------------------------------------------------------------
// Counters of processes and the namespace's loopback interface.

double cpuSeconds(pid_t pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string::npos) return 0;
  std::istringstream fields(stat.substr(nameEnd + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child of this process running `binary` (ServiceProcess keeps its pid to itself).
pid_t childRunning(const std::string& binary) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path().string() + "/stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) continue;
    std::istringstream fields(stat.substr(nameEnd + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent != getpid()) continue;
    if (std::filesystem::read_symlink(entry.path() / "exe", ec) == std::filesystem::path(binary))
      return static_cast<pid_t>(std::stoi(name));
  }
  return 0;
}

uint64_t loopbackBytes() {
  std::istringstream lines(readFile("/proc/net/dev"));
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos || line.substr(0, colon).find("lo") == std::string::npos)
      continue;
    if (line.substr(0, colon).find_first_not_of(" lo") != std::string::npos) continue;
    std::istringstream fields(line.substr(colon + 1));
    uint64_t rx = 0;
    fields >> rx;
    return rx;
  }
  return 0;
}

// ---------------------------------------------------------------------------------------------
// One session.

bool setUpNamespaceNetwork(int& tunFd) {
  if (mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) return false;
  tunFd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tunFd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "qx0", IFNAMSIZ - 1);
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tunFd, TUNSETIFF, &request) != 0) return false;
  const std::string commands = std::string("ip link set lo up && ip addr add ") + kSessionAddress +
                               "/24 dev qx0 && ip link set qx0 up";
  return std::system(commands.c_str()) == 0;
}

std::string viewerLogPath() {
  return std::filesystem::path(QX_QUENDIX).parent_path().string() + "/logs/quendix.log";
}

std::string serviceLogPath() {
  return std::filesystem::path(QX_SERVICE).parent_path().string() +
         "/logs/quendix-service/quendix.log";
}

struct PathSpec {
  bool relay = false;
  testing::ImpairmentConfig impairment;
  // The host logs its governor's verbose lines (tier moves, reprobes) too.
  bool verboseHost = false;
};

class Session {
 public:
  // Sets up and logs in; `error` says what failed.
  bool start(const PathSpec& path, std::string& error) {
    dir_ = std::make_unique<service::test::TempDir>();
    hostX_ = std::make_unique<testing::PrivateXvfb>(kWidth, kHeight, gDisplayBase);
    viewerX_ = std::make_unique<testing::PrivateXvfb>(2560, 1440,
                                                      gDisplayBase < 0 ? -1 : gDisplayBase + 1);
    if (hostX_->name().empty() || viewerX_->name().empty()) return fail(error, "Xvfb");
    painter_ = std::make_unique<HostPainter>(hostX_->name());
    if (!painter_->ok()) return fail(error, "host picture");

    signal_ = std::make_unique<test::SignalProcess>(
        path.relay ? std::vector<std::string>{"--relay-address", "127.0.0.2"}
                   : std::vector<std::string>{});
    if (!signal_->ok()) return fail(error, "quendix-signal");
    if (path.relay) {
      forwarder_ = std::make_unique<testing::LossyForwarder>(
          path.impairment, *platform::SocketAddress::parse("127.0.0.1", signal_->relayPort()));
      if (!forwarder_->start(*platform::SocketAddress::parse("127.0.0.2", signal_->relayPort())))
        return fail(error, "forwarder");
    }
    const std::string dir = dir_->path();
    const std::string passwordFile = dir + "/password";
    std::ofstream(passwordFile) << kPassword << "\n";
    chmod(passwordFile.c_str(), 0600);
    std::vector<std::string> hostArgs{
        "--signal",        signal_->url(), "--display", hostX_->name(),
        "--password-file", passwordFile,   "--stun",    "none"};
    if (!path.relay) hostArgs.insert(hostArgs.end(), {"--local-address", kSessionAddress});
    if (path.verboseHost) {
      std::filesystem::create_directories(dir + "/host/config/QuendixViewer");
      std::ofstream(dir + "/host/config/QuendixViewer/settings.json") << "{\"loggingLevel\": 2}\n";
    }
    hostLogStart_ = fileSize(serviceLogPath());
    host_ = std::make_unique<service::test::ServiceProcess>(QX_SERVICE, hostArgs, dir + "/host",
                                                            hostX_->name());
    const std::string room = host_->waitRoom(30s);
    if (room.size() != 9) return fail(error, "no ROOM line from quendix-service");
    hostPid_ = childRunning(std::filesystem::canonical(QX_SERVICE).string());
    if (hostPid_ == 0) return fail(error, "no quendix-service process");

    std::filesystem::create_directories(dir + "/viewer/config/QuendixViewer");
    const std::string port = signal_->url().substr(signal_->url().rfind(':') + 1);
    std::ofstream(dir + "/viewer/config/QuendixViewer/settings.json")
        << R"({"serverHost": "127.0.0.1", "serverPort": ")" << port
        << R"(", "minimizeToTray": false})"
        << "\n";
    const size_t viewerLogStart = fileSize(viewerLogPath());
    viewer_ = std::make_unique<Child>(std::vector<std::string>{QX_QUENDIX}, viewerEnv(),
                                      dir + "/viewer.out");
    if (!eventually([&] { return !windows().empty(); }, 30s)) return fail(error, "no main window");
    mainWindow_ = windows().front();
    std::this_thread::sleep_for(1s);
    xdotool({"mousemove", "--window", std::to_string(mainWindow_), "762", "276", "click", "1"});
    std::this_thread::sleep_for(300ms);
    xdotool({"type", "--delay", "30", room});
    xdotool({"key", "Return"});
    // The password prompt follows the room lookup, late on a loaded machine: the viewer's log
    // says when it opens.
    if (!eventually(
            [&] {
              return readFile(viewerLogPath(), viewerLogStart).find("No saved password") !=
                     std::string::npos;
            },
            30s))
      return fail(error, "no password prompt");
    std::this_thread::sleep_for(1s);
    xdotool({"type", "--delay", "30", kPassword});
    xdotool({"key", "Return"});
    eventually(
        [&] {
          for (uint32_t w : windows())
            if (w != mainWindow_) viewerWindow_ = w;
          return viewerWindow_ != 0;
        },
        40s);
    if (viewerWindow_ == 0) return fail(error, "no viewer window");
    reader_ = std::make_unique<ViewerReader>(viewerX_->name(), viewerWindow_, *painter_);
    // The first picture, and a few changes, must come through before anything is measured.
    painter_->startTicking(Content::kStatic, 100ms, 100ms);
    const bool live = eventually([&] { return reader_->latest() >= 5; }, 40s);
    painter_->stopTicking();
    if (!live) {
      if (std::getenv("QX_BENCH_DEBUG"))
        std::system(("ffmpeg -loglevel error -y -f x11grab -video_size 2560x1440 -i " +
                     viewerX_->name() + " -frames:v 1 /tmp/qx-bench-viewer.png")
                        .c_str());
      return fail(error, "no video reached the viewer window");
    }
    return true;
  }

  pid_t hostPid() const { return hostPid_; }
  // Where the host's log stood when this session's host started.
  size_t hostLogStart() const { return hostLogStart_; }
  pid_t viewerPid() const { return viewer_ ? viewer_->pid() : 0; }
  HostPainter& painter() { return *painter_; }
  ViewerReader& reader() { return *reader_; }
  testing::LossyForwarder* forwarder() { return forwarder_.get(); }

  void stop() {
    if (viewerWindow_ && viewer_) {
      run({QX_CLOSE_WINDOW, std::to_string(viewerWindow_)}, viewerEnv(), dir_->path() + "/c.out");
      run({QX_CLOSE_WINDOW, std::to_string(mainWindow_)}, viewerEnv(), dir_->path() + "/c.out");
      viewer_->waitExit(10s);
    }
    reader_.reset();
    viewer_.reset();
    if (host_) {
      std::chrono::milliseconds elapsed{};
      host_->terminate(10s, elapsed);
    }
    host_.reset();
    forwarder_.reset();
    signal_.reset();
    painter_.reset();
    viewerX_.reset();
    hostX_.reset();
  }
  ~Session() { stop(); }

 private:
  bool fail(std::string& error, const std::string& what) {
    error = what;
    return false;
  }
  std::vector<std::string> viewerEnv() const {
    const std::string dir = dir_->path();
    return environmentWith(
        {"DISPLAY=" + viewerX_->name(), "HOME=" + dir + "/viewer",
         "XDG_CONFIG_HOME=" + dir + "/viewer/config", "XDG_DATA_HOME=" + dir + "/viewer/data",
         "XDG_STATE_HOME=" + dir + "/viewer/state",
         "QUENDIX_MACHINE_DATA_DIR=" + dir + "/viewer/machine", "SDL_AUDIODRIVER=dummy"});
  }
  RunResult xdotool(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, viewerEnv(), dir_->path() + "/xdotool.out");
  }
  std::vector<uint32_t> windows() const {
    std::vector<uint32_t> out;
    std::istringstream lines(
        xdotool({"search", "--onlyvisible", "--pid", std::to_string(viewer_->pid())}).output);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
        out.push_back(static_cast<uint32_t>(std::stoul(line)));
    }
    return out;
  }

  std::unique_ptr<service::test::TempDir> dir_;
  std::unique_ptr<testing::PrivateXvfb> hostX_, viewerX_;
  std::unique_ptr<HostPainter> painter_;
  std::unique_ptr<test::SignalProcess> signal_;
  std::unique_ptr<testing::LossyForwarder> forwarder_;
  std::unique_ptr<service::test::ServiceProcess> host_;
  std::unique_ptr<Child> viewer_;
  std::unique_ptr<ViewerReader> reader_;
  uint32_t mainWindow_ = 0, viewerWindow_ = 0;
  pid_t hostPid_ = 0;
  size_t hostLogStart_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One measured phase of a session.

struct PhaseOptions {
  std::string name;
  bool ticking = true;
  Content content = Content::kStatic;
  std::chrono::microseconds minGap{0}, maxGap{0};
  // Ends after this many changes, or this long for a phase without changes.
  uint32_t changes = 0;
  std::chrono::milliseconds duration{0};
  bool latency = false, loss = false, cost = false;
};

void measure(Session& s, const PhaseOptions& o) {
  const size_t logStart = fileSize(viewerLogPath());
  const uint32_t first = s.painter().counter() + 1;
  const double hostCpu0 = cpuSeconds(s.hostPid()), viewerCpu0 = cpuSeconds(s.viewerPid());
  const uint64_t bytes0 = loopbackBytes();
  const uint64_t reads0 = s.reader().reads(), unclear0 = s.reader().unclear(),
                 stale0 = s.reader().stale(), misread0 = s.reader().misread();
  const auto t0 = Clock::now();
  if (o.ticking) {
    s.painter().startTicking(o.content, o.minGap, o.maxGap);
    eventually([&] { return s.painter().counter() >= first + o.changes - 1; },
               std::chrono::duration_cast<std::chrono::milliseconds>(o.maxGap * o.changes) + 30s);
  } else {
    std::this_thread::sleep_for(o.duration);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const double hostCpu = cpuSeconds(s.hostPid()) - hostCpu0;
  const double viewerCpu = cpuSeconds(s.viewerPid()) - viewerCpu0;
  const uint64_t bytes = loopbackBytes() - bytes0;
  const uint64_t reads = s.reader().reads() - reads0, unclear = s.reader().unclear() - unclear0,
                 stale = s.reader().stale() - stale0, misread = s.reader().misread() - misread0;
  s.painter().stopTicking();
  const uint32_t last = s.painter().counter();
  std::this_thread::sleep_for(1500ms);  // the last changes on their way

  if (o.cost) {
    figure(o.name + ".host_cpu_pct_of_one_core", 100.0 * hostCpu / seconds, 2);
    figure(o.name + ".viewer_cpu_pct_of_one_core", 100.0 * viewerCpu / seconds, 2);
    if (!s.forwarder())
      figure(o.name + ".wire_kbyte_per_s", static_cast<double>(bytes) / seconds / 1000.0, 1);
  }
  if (!o.ticking || last < first) return;

  std::vector<Presented> seen = s.reader().since(first);
  std::vector<double> latencies;
  for (const Presented& p : seen) {
    if (p.value > last) continue;
    const int64_t drawn = s.painter().stamp(p.value);
    if (drawn > 0) latencies.push_back(static_cast<double>(p.at - drawn) / 1e6);
  }
  const uint32_t drawnCount = last - first + 1;
  // How finely the viewer's pixels were sampled, and how often the row did not read cleanly.
  figure(o.name + ".viewer_reads_per_s", static_cast<double>(reads) / seconds, 0);
  figure(o.name + ".viewer_unclear_reads_pct",
         reads ? 100.0 * static_cast<double>(unclear) / static_cast<double>(reads) : 0, 1);
  figure(o.name + ".viewer_stale_reads_pct",
         reads ? 100.0 * static_cast<double>(stale) / static_cast<double>(reads) : 0, 1);
  figure(o.name + ".viewer_misreads", static_cast<double>(misread), 0);
  // Which changes never showed, as "<change>@<ms after the phase's first change was drawn>",
  // so that a shortfall can be told apart: bunched at one moment (a stall, the changes drawn
  // meanwhile replaced by the next capture) or spread out (lost on the way).
  {
    std::vector<bool> shown(drawnCount, false);
    for (const Presented& p : seen)
      if (p.value <= last) shown[p.value - first] = true;
    std::string missing;
    int listed = 0;
    for (uint32_t i = 0; i < drawnCount; ++i) {
      if (shown[i]) continue;
      if (++listed > 40) {
        missing += " ...";
        break;
      }
      const double at =
          static_cast<double>(s.painter().stamp(first + i) - s.painter().stamp(first)) / 1e6;
      missing += (missing.empty() ? "" : " ") + std::to_string(i + 1) + "@" +
                 std::to_string(static_cast<int64_t>(at));
    }
    note(o.name + ".not_presented", missing.empty() ? "none" : missing);
  }
  if (o.latency) {
    figure(o.name + ".changes", drawnCount, 0);
    figure(o.name + ".presented", static_cast<double>(latencies.size()), 0);
    figure(o.name + ".latency_p50_ms", percentile(latencies, 50));
    figure(o.name + ".latency_p95_ms", percentile(latencies, 95));
    figure(o.name + ".latency_p99_ms", percentile(latencies, 99));
    figure(o.name + ".latency_max_ms", percentile(latencies, 100));
  }
  if (o.loss) {
    // Freezes: no new picture for more than three change intervals (and 100 ms), from the
    // first drawn change on.
    const double interval = std::chrono::duration<double, std::milli>(o.maxGap).count();
    const double threshold = std::max(100.0, 3 * interval);
    std::vector<double> freezes;
    int64_t previous = s.painter().stamp(first);
    for (const Presented& p : seen) {
      if (p.value > last) break;
      const double gap = static_cast<double>(p.at - previous) / 1e6;
      if (gap > threshold) freezes.push_back(gap);
      previous = p.at;
    }
    // A picture still frozen when the phase's last change was drawn is a freeze too.
    const double tail = static_cast<double>(s.painter().stamp(last) - previous) / 1e6;
    if (tail > threshold) freezes.push_back(tail);
    const std::string log = readFile(viewerLogPath(), logStart);
    const auto count = [&](const std::regex& re) {
      return static_cast<double>(
          std::distance(std::sregex_iterator(log.begin(), log.end(), re), std::sregex_iterator()));
    };
    if (!o.latency) figure(o.name + ".changes", drawnCount, 0);
    figure(o.name + ".presented_pct", 100.0 * static_cast<double>(latencies.size()) / drawnCount,
           2);
    if (log.empty())
      note(o.name + ".keyframe_requests", "n/a (no viewer log at " + viewerLogPath() + ")");
    else
      figure(o.name + ".keyframe_requests", count(std::regex("AKF enter|AKF retry")), 0);
    figure(o.name + ".freezes", static_cast<double>(freezes.size()), 0);
    figure(o.name + ".freeze_total_ms", std::accumulate(freezes.begin(), freezes.end(), 0.0), 0);
    figure(o.name + ".freeze_max_ms", freezes.empty() ? 0 : percentile(freezes, 100), 0);
    figure(o.name + ".latency_p50_ms", percentile(latencies, 50));
    figure(o.name + ".latency_p99_ms", percentile(latencies, 99));
    if (testing::LossyForwarder* f = s.forwarder()) {
      const testing::ImpairmentCounts toViewer = f->towardClients();
      figure(o.name + ".forwarder_dropped_pct_toward_clients",
             toViewer.received ? 100.0 * toViewer.dropped / toViewer.received : 0, 2);
    }
  }
}

PhaseOptions videoPhase(const std::string& name, int fps, uint32_t changes) {
  PhaseOptions o;
  o.name = name;
  o.content = Content::kPan;
  o.minGap = o.maxGap = std::chrono::microseconds(1000000 / fps);
  o.changes = changes;
  o.latency = o.cost = true;
  return o;
}

int runDirect(const std::string& only) {
  Session s;
  std::string error;
  if (!s.start(PathSpec{}, error)) {
    note("direct.error", error);
    return 1;
  }
  note("direct.viewer_window", s.reader().geometry());
  const bool all = only != "video";
  PhaseOptions idle;
  idle.name = "idle";
  idle.ticking = false;
  idle.duration = 20s;
  idle.cost = true;
  // The connection's own start (bandwidth probe, first keyframe and its refinements) is over
  // before the idle window opens: it measures a desktop at rest.
  if (all) {
    std::this_thread::sleep_for(5s);
    measure(s, idle);
  }

  PhaseOptions desktop;
  desktop.name = "desktop_small_change";
  desktop.minGap = 60ms;
  desktop.maxGap = 100ms;
  desktop.changes = 320;
  desktop.latency = desktop.cost = true;
  if (all) measure(s, desktop);

  PhaseOptions video30 = videoPhase("video_30fps", 30, 330);
  video30.loss = true;
  measure(s, video30);
  measure(s, videoPhase("video_60fps", 60, 600));
  PhaseOptions text = videoPhase("text_scroll_30fps", 30, 330);
  text.content = Content::kScroll;
  text.loss = true;
  measure(s, text);
  PhaseOptions natural = videoPhase("natural_video_30fps", 30, 330);
  natural.content = Content::kNatural;
  natural.loss = true;
  measure(s, natural);
  s.stop();
  return 0;
}

// `only`: one case's name, or empty for all. `settle`: how long a session runs before the
// first phase, so that the connection's own start (bandwidth probe, first keyframe) is over.
int runLoss(const std::string& only, std::chrono::seconds settle) {
  struct Case {
    std::string name;
    double loss;
    bool burst;
  };
  const std::vector<Case> cases{{"loss_0pct", 0, false},
                                {"loss_1pct", 0.01, false},
                                {"loss_5pct", 0.05, false},
                                {"loss_10pct", 0.10, false},
                                {"loss_5pct_burst", 0.05, true}};
  for (const Case& c : cases) {
    if (!only.empty() && only != c.name) continue;
    PathSpec path;
    path.relay = true;
    path.impairment.seed = 14;
    // The relay gets every datagram through the forwarder twice: the way back to the
    // clients alone carries the impairment, so each direction is impaired once.
    path.impairment.impairTowardTarget = false;
    path.impairment.delay = 20ms;  // each way: a 40 ms round trip
    if (c.burst) {
      // Gilbert-Elliott: bursts of four datagrams on average, 5 % of datagrams in them.
      path.impairment.burstExitRate = 0.25;
      path.impairment.burstEnterRate = c.loss * 0.25 / (1 - c.loss);
      path.impairment.burstLossRate = 1;
    } else {
      path.impairment.lossRate = c.loss;
    }
    Session s;
    std::string error;
    if (!s.start(path, error)) {
      note(c.name + ".skipped", "(" + error + "; through the relay)");
      if (error == "no video reached the viewer window") return 1;
      continue;
    }
    std::this_thread::sleep_for(settle);
    // Desktop changes first: every change is sent, so what is not presented was lost to the
    // path, not to a full link. Then the full-screen pan, which also fills the link, and the
    // scrolling text and the natural-video stand-in, shorter.
    PhaseOptions desktop;
    desktop.name = c.name + ".desktop";
    desktop.minGap = 60ms;
    desktop.maxGap = 100ms;
    desktop.changes = 300;
    desktop.loss = true;
    measure(s, desktop);
    PhaseOptions o = videoPhase(c.name + ".video_30fps", 30, 600);
    o.latency = false;
    o.loss = true;
    measure(s, o);
    for (const auto& [name, content] : {std::pair{".text_scroll_30fps", Content::kScroll},
                                        std::pair{".natural_video_30fps", Content::kNatural}}) {
      PhaseOptions motion = videoPhase(c.name + name, 30, 300);
      motion.content = content;
      motion.latency = false;
      motion.loss = true;
      measure(s, motion);
    }
    s.stop();
  }
  return 0;
}

// The path narrows and widens again, as a home uplink or a hotspot does: the 30 fps pan on
// the full path, then the namespace's loopback shaped by a token bucket at `rate` for 45 s,
// then released for 60 s. Figures: frames per second (presented from the viewer's pixels,
// decoded from its "[Diag]" lines) in each phase, the longest time without a new picture,
// how long after the narrowing the host first stepped down and after the release the frame
// rate was back, and the WAN tiers reached.
int runNarrowing(const std::string& only, std::chrono::seconds settle) {
  namespace live = e2e::live;
  const std::vector<std::pair<std::string, std::string>> cases{{"narrow_2mbit", "2mbit"},
                                                               {"narrow_1mbit", "1mbit"}};
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  const auto since = [](Clock::time_point from, Clock::time_point t) {
    return std::chrono::duration<double>(t - from).count();
  };
  for (const auto& [name, rate] : cases) {
    if (!only.empty() && only != "narrow" && only != name) continue;
    PathSpec path;
    path.verboseHost = true;
    Session s;
    std::string error;
    if (!s.start(path, error)) {
      note(name + ".error", error);
      return 1;
    }
    live::LogFollower hostLog(serviceLogPath(), s.hostLogStart());
    live::LogFollower viewerLog(viewerLogPath(), fileSize(viewerLogPath()));
    std::this_thread::sleep_for(settle);
    const uint32_t first = s.painter().counter() + 1;
    s.painter().startTicking(Content::kPan, 33333us, 33333us);
    std::this_thread::sleep_for(15s);
    const uint64_t fullBytes = loopbackBytes();
    const auto narrowStart = Clock::now();
    if (!live::shapeLoopback(rate)) {
      s.painter().stopTicking();
      note(name + ".error", "tc could not shape the namespace's loopback");
      return 1;
    }
    std::this_thread::sleep_for(45s);
    const uint64_t narrowBytes = loopbackBytes();
    const std::string qdisc = live::loopbackQdiscStatistics();
    live::releaseLoopback();
    const auto releaseStart = Clock::now();
    std::this_thread::sleep_for(60s);
    const auto releaseEnd = Clock::now();
    const uint64_t releaseBytes = loopbackBytes();
    s.painter().stopTicking();
    const auto fullStart = narrowStart - 13s;  // the first 2 s of the pan left out
    const auto narrowEnd = releaseStart;
    const auto narrowMid = narrowStart + (narrowEnd - narrowStart) / 2;

    // The viewer's new pictures, as times.
    std::vector<int64_t> shown;
    for (const Presented& p : s.reader().since(first)) shown.push_back(p.at);
    const auto presentedFps = [&](Clock::time_point from, Clock::time_point to) {
      const auto n = std::count_if(shown.begin(), shown.end(),
                                   [&](int64_t t) { return t >= ns(from) && t < ns(to); });
      return static_cast<double>(n) / since(from, to);
    };
    const auto longestStall = [&](Clock::time_point from, Clock::time_point to) {
      int64_t previous = ns(from), longest = 0;
      for (int64_t t : shown) {
        if (t < ns(from)) continue;
        if (t >= ns(to)) break;
        longest = std::max(longest, t - previous);
        previous = t;
      }
      return static_cast<double>(std::max(longest, ns(to) - previous)) / 1e9;
    };
    const double fullFps = presentedFps(fullStart, narrowStart);
    // Back: the start of the first 3 s window after the release (in steps of 0.5 s) that shows
    // 70 % of the full path's rate.
    std::optional<double> backAfter;
    for (auto t = releaseStart; t + 3s <= releaseEnd && !backAfter; t += 500ms)
      if (presentedFps(t, t + 3s) >= 0.7 * fullFps) backAfter = since(releaseStart, t);

    const auto diag = live::diagSamples(viewerLog);
    const auto moves = live::tierMoves(hostLog);
    std::optional<double> downgradeAfter, upgradeAfter;
    int tier = live::startupTier(hostLog), lowest = 0;
    const int startTier = tier;
    for (const live::TierMove& m : moves) {
      if (m.at < narrowStart) tier = m.to;
    }
    const int fullTier = tier;
    lowest = tier;
    for (const live::TierMove& m : moves) {
      if (m.at < narrowStart) continue;
      if (m.at < narrowEnd) {
        lowest = lowest == 0 ? m.to : std::min(lowest, m.to);
        if (!downgradeAfter && m.downgradeForCongestion())
          downgradeAfter = since(narrowStart, m.at);
      } else if (!upgradeAfter && m.upgradeByReprobe()) {
        upgradeAfter = since(releaseStart, m.at);
      }
      tier = m.to;
    }
    const auto tierName = [](int t) { return t ? "WAN-" + std::to_string(t) : "unknown"; };
    const auto mbps = [](uint64_t bytes, double seconds) { return bytes * 8 / 1e6 / seconds; };

    note(name + ".path", rate + " tbf (burst 32kbit, latency 200ms) for 45 s");
    figure(name + ".full_presented_fps", fullFps);
    figure(name + ".full_decoded_fps", live::fps(live::diagWithin(diag, fullStart, narrowStart)));
    figure(name + ".narrow_second_half_presented_fps", presentedFps(narrowMid, narrowEnd));
    figure(name + ".narrow_second_half_decoded_fps",
           live::fps(live::diagWithin(diag, narrowMid, narrowEnd)));
    note(name + ".narrow_decoded_per_3s",
         live::counts(live::diagWithin(diag, narrowStart, narrowEnd)));
    figure(name + ".narrow_longest_stall_s", longestStall(narrowStart, narrowEnd), 2);
    figure(name + ".narrow_second_half_longest_stall_s", longestStall(narrowMid, narrowEnd), 2);
    note(name + ".first_downgrade_s",
         downgradeAfter ? std::to_string(*downgradeAfter) : "none in 45 s");
    note(name + ".release_fps_back_s", backAfter ? std::to_string(*backAfter) : "not in 60 s");
    note(name + ".release_upgrade_s",
         upgradeAfter ? std::to_string(*upgradeAfter) : "none in 60 s");
    figure(name + ".release_presented_fps_first_10s",
           presentedFps(releaseStart, releaseStart + 10s));
    note(name + ".tier_start", tierName(startTier));
    note(name + ".tier_full_path", tierName(fullTier));
    note(name + ".tier_lowest_narrow", tierName(lowest));
    note(name + ".tier_end", tierName(tier));
    figure(name + ".wire_mbit_per_s_narrow",
           mbps(narrowBytes - fullBytes, since(narrowStart, narrowEnd)), 2);
    note(name + ".narrow_host_wire_and_repairs_mbit_per_s",
         live::hostWireMbps(hostLog, narrowStart, narrowEnd));
    figure(name + ".wire_mbit_per_s_released",
           mbps(releaseBytes - narrowBytes, since(releaseStart, releaseEnd)), 2);
    {
      std::smatch m;
      if (std::regex_search(qdisc, m, std::regex("dropped (\\d+)")))
        note(name + ".narrow_tbf_dropped_packets", m[1]);
    }
    size_t keyframeRequests = 0;
    for (const char* needle : {"AKF enter", "AKF retry"})
      for (const auto& line : viewerLog.lines(needle))
        if (line.at >= narrowStart && line.at < narrowEnd) ++keyframeRequests;
    figure(name + ".narrow_keyframe_requests", static_cast<double>(keyframeRequests), 0);
    s.stop();
  }
  return 0;
}

// The machine's load average over 1, 5 and 15 minutes, as /proc/loadavg has it.
std::string loadAverage() {
  std::istringstream fields(readFile("/proc/loadavg"));
  std::string one, five, fifteen;
  fields >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// The CPUs this process may run on (taskset), as a list.
std::string allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "unknown";
  std::string out;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &set)) out += (out.empty() ? "" : ",") + std::to_string(cpu);
  return out;
}

double median(std::vector<double> v) { return v.empty() ? NAN : percentile(std::move(v), 50); }

// A clean, steady path for a long while: the 30 fps pan for `duration` on the namespace's
// loopback, unshaped, so that the path always has room for the picture. Nothing the host does
// on its own schedule (its reprobes above all) may dent the picture there. Figures over the
// pan after its first 30 s: frames decoded (the viewer's "[Diag]" lines, one per 3 s) and
// presented (the counter read from the viewer's pixels) per second, every 3 s window's decoded
// count and the smallest, the longest time without a new picture, the RTT the host measured
// (its PATH-STATE lines), reprobes and tier changes; and for every reprobe during the pan, how
// it ran (beside the video or pausing it, and whether it flushed the sender's queue) and the
// frames around the end of its train against the median 3 s window.
int runSteady(std::chrono::seconds settle, std::chrono::seconds duration) {
  namespace live = e2e::live;
  const std::string name = "steady";
  const auto since = [](Clock::time_point from, Clock::time_point t) {
    return std::chrono::duration<double>(t - from).count();
  };
  const auto ns = [](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  };
  note(name + ".cpus", allowedCpus());
  note(name + ".load_average_start", loadAverage());
  PathSpec path;
  path.verboseHost = true;  // the governor's own reprobe lines
  Session s;
  std::string error;
  if (!s.start(path, error)) {
    note(name + ".error", error);
    return 1;
  }
  live::LogFollower hostLog(serviceLogPath(), s.hostLogStart());
  live::LogFollower viewerLog(viewerLogPath(), fileSize(viewerLogPath()));
  std::this_thread::sleep_for(settle);
  const uint32_t first = s.painter().counter() + 1;
  const auto panStart = Clock::now();
  s.painter().startTicking(Content::kPan, 33333us, 33333us);
  std::this_thread::sleep_for(duration);
  const auto panEnd = Clock::now();
  s.painter().stopTicking();
  std::this_thread::sleep_for(3500ms);  // the last diagnostics and probe answers come in
  const auto from = std::min(panStart + 30s, panEnd);
  const double seconds = since(from, panEnd);

  std::vector<int64_t> shown;
  for (const Presented& p : s.reader().since(first)) shown.push_back(p.at);
  const auto presentedIn = [&](Clock::time_point a, Clock::time_point b) {
    return static_cast<double>(std::count_if(shown.begin(), shown.end(),
                                             [&](int64_t t) { return t >= ns(a) && t < ns(b); }));
  };
  const auto longestStall = [&](Clock::time_point a, Clock::time_point b) {
    int64_t previous = ns(a), longest = 0;
    for (int64_t t : shown) {
      if (t < ns(a)) continue;
      if (t >= ns(b)) break;
      longest = std::max(longest, t - previous);
      previous = t;
    }
    return static_cast<double>(std::max(longest, ns(b) - previous)) / 1e9;
  };

  const auto diag = live::diagSamples(viewerLog);
  const auto windows = live::diagWithin(diag, from, panEnd);
  std::vector<double> decoded;
  for (const live::DiagSample& d : windows) decoded.push_back(d.decoded);
  const double medianWindow = median(decoded);

  // The host's RTT, from the PATH-STATE lines (one per 10 s).
  static const std::regex pathState("PATH-STATE .* rtt=([0-9.]+)ms base=([0-9.]+)ms");
  std::vector<double> rtts, bases;
  for (const auto& line : hostLog.lines("PATH-STATE ")) {
    std::smatch m;
    if (line.at < from || line.at >= panEnd || !std::regex_search(line.text, m, pathState))
      continue;
    rtts.push_back(std::stod(m[1]));
    bases.push_back(std::stod(m[2]));
  }

  // The reprobes: each train's PROBE-SEND line, then until the next one how it ran, when it
  // handed the link back and what the governor made of its answer.
  struct Reprobe {
    Clock::time_point at, exit;
    bool exited = false;
    std::string phase, mode = "unknown", queueAtExit, result, answer;
    int flushed = 0;
    bool keyframeAsked = false;
  };
  std::vector<Reprobe> reprobes;
  static const std::regex send("PROBE-SEND sid=\\S+ phase=(\\S+)");
  static const std::regex pause("PROBE-PAUSE sid=\\S+ phase=\\S+ reason=(\\S+)");
  static const std::regex queueExit("PROBE-EXIT queueDepth=(\\d+) oldestQueuedAgeMs=(-?\\d+)");
  static const std::regex flush("PROBE-EXIT keep-latest flushed=(\\d+) idrRecovery=(\\d)");
  int pausesAnyPhase = 0;
  for (const auto& line : hostLog.lines()) {
    if (line.at < panStart) continue;
    const std::string& text = line.text;
    std::smatch m;
    if (std::regex_search(text, m, send)) {
      if (m[1] != "startup") {
        Reprobe r;
        r.at = r.exit = line.at;
        r.phase = m[1];
        reprobes.push_back(std::move(r));
      }
      continue;
    }
    if (text.find("PROBE-PAUSE sid=") != std::string::npos) ++pausesAnyPhase;
    if (reprobes.empty()) continue;
    Reprobe& r = reprobes.back();
    const auto exitAt = [&] {
      if (!r.exited) r.exit = line.at;
      r.exited = true;
    };
    if (text.find("PROBE-ALONGSIDE-EXIT") != std::string::npos) {
      exitAt();
    } else if (text.find("PROBE-ALONGSIDE sid=") != std::string::npos) {
      r.mode = "alongside";
    } else if (std::regex_search(text, m, pause)) {
      r.mode = "paused(" + m[1].str() + ")";
    } else if (std::regex_search(text, m, queueExit)) {
      exitAt();
      r.queueAtExit = "depth=" + m[1].str() + ",oldestMs=" + m[2].str();
    } else if (std::regex_search(text, m, flush)) {
      r.flushed += std::stoi(m[1]);
      r.keyframeAsked = r.keyframeAsked || m[2] == "1";
    } else if (r.result.empty()) {
      // What the governor made of the answer; the answer itself when it moved nothing.
      for (const char* marker : {"WAN reprobe:", "REPROBE-RUNTIME-TIER", "REPROBE-TIER-PRESERVE",
                                 "REPROBE-SKIP-RUNTIME-TIER", "TIMEOUT reprobe=1"}) {
        const size_t at = text.find(marker);
        if (at != std::string::npos) {
          r.result = text.substr(at, 160);
          break;
        }
      }
      const size_t summary = text.find("burstBps=");
      if (r.result.empty() && r.answer.empty() &&
          text.find("[PROBE-SUMMARY") != std::string::npos && summary != std::string::npos)
        r.answer = "answer " + text.substr(summary, 140);
    }
  }

  const auto moves = live::tierMoves(hostLog);
  int tier = live::startupTier(hostLog);
  std::string changes;
  int changeCount = 0;
  for (const live::TierMove& m : moves) {
    if (m.at >= from && m.at < panEnd) {
      ++changeCount;
      char move[96];
      std::snprintf(move, sizeof move, "%.1fs:WAN-%d->WAN-%d(%s)", since(panStart, m.at), m.from,
                    m.to, m.reason.c_str());
      changes += (changes.empty() ? "" : " ") + std::string(move);
    }
    if (m.at < panEnd) tier = m.to;
  }
  // The viewer's keyframe requests, as seconds into the pan.
  std::vector<double> keyframeAt;
  for (const char* needle : {"AKF enter", "AKF retry"})
    for (const auto& line : viewerLog.lines(needle))
      if (line.at >= from && line.at < panEnd) keyframeAt.push_back(since(panStart, line.at));
  std::sort(keyframeAt.begin(), keyframeAt.end());
  std::string keyframeTimes;
  for (double t : keyframeAt) {
    char at[32];
    std::snprintf(at, sizeof at, "%.1fs", t);
    keyframeTimes += (keyframeTimes.empty() ? "" : " ") + std::string(at);
  }
  // Presented pictures per 3 s, back to back over the measured span, for the reprobes' windows.
  std::vector<double> presentedWindows;
  for (auto t = from; t + 3s <= panEnd; t += 3s) presentedWindows.push_back(presentedIn(t, t + 3s));
  const double medianPresented = median(presentedWindows);

  note(name + ".path", "namespace loopback, unshaped; the 30 fps pan (1920x1080) for " +
                           std::to_string(duration.count()) + " s, figures after its first 30 s");
  figure(name + ".decoded_fps", live::fps(windows));
  figure(name + ".presented_fps", presentedIn(from, panEnd) / seconds);
  note(name + ".decoded_per_3s", live::counts(windows));
  figure(name + ".decoded_3s_windows", static_cast<double>(windows.size()), 0);
  figure(name + ".decoded_3s_min", decoded.empty() ? NAN : percentile(decoded, 0), 0);
  figure(name + ".decoded_3s_median", medianWindow, 0);
  figure(name + ".decoded_3s_windows_without_a_frame",
         static_cast<double>(std::count(decoded.begin(), decoded.end(), 0.0)), 0);
  figure(name + ".longest_without_new_picture_s", longestStall(from, panEnd), 2);
  figure(name + ".host_rtt_median_ms", median(rtts), 0);
  figure(name + ".host_rtt_max_ms", rtts.empty() ? NAN : percentile(rtts, 100), 0);
  figure(name + ".host_rtt_samples", static_cast<double>(rtts.size()), 0);
  figure(name + ".host_base_rtt_max_ms", bases.empty() ? NAN : percentile(bases, 100), 0);
  figure(name + ".tier_changes", changeCount, 0);
  note(name + ".tier_moves", changes.empty() ? "none" : changes);
  note(name + ".tier_end", tier ? "WAN-" + std::to_string(tier) : "unknown");
  figure(name + ".presented_3s_min",
         presentedWindows.empty() ? NAN : percentile(presentedWindows, 0), 0);
  figure(name + ".presented_3s_median", medianPresented, 0);
  figure(name + ".keyframe_requests", static_cast<double>(keyframeAt.size()), 0);
  note(name + ".keyframe_requests_at", keyframeTimes.empty() ? "none" : keyframeTimes);

  int counted = 0, paused = 0, flushed = 0;
  double worstDecoded = NAN, worstPresented = NAN;
  for (size_t i = 0; i < reprobes.size(); ++i) {
    const Reprobe& r = reprobes[i];
    const auto end = r.exited ? r.exit : r.at + 500ms;
    // The viewer's window that covers the train's end, and the one after it (a keyframe asked
    // for after a flush shows there).
    std::vector<int> around;
    for (const live::DiagSample& d : diag)
      if (d.at >= end && around.size() < 2) around.push_back(d.decoded);
    const double presented3s = presentedIn(end - 1500ms, end + 1500ms);
    const bool afterWarmUp = r.at >= from && r.at < panEnd;
    if (afterWarmUp) {
      ++counted;
      if (r.mode != "alongside") ++paused;
      if (r.flushed > 0) ++flushed;
      if (!around.empty()) {
        const double low = *std::min_element(around.begin(), around.end());
        worstDecoded = std::isnan(worstDecoded) ? low : std::min(worstDecoded, low);
      }
      worstPresented =
          std::isnan(worstPresented) ? presented3s : std::min(worstPresented, presented3s);
    }
    std::string aroundText;
    for (int d : around) aroundText += (aroundText.empty() ? "" : "/") + std::to_string(d);
    char line[512];
    std::snprintf(line, sizeof line,
                  "t=%.1fs phase=%s mode=%s flushed=%d keyframe_asked=%d%s%s "
                  "decoded_3s=%s median_window=%.0f presented_3s=%.0f median_presented_3s=%.0f "
                  "longest_without_new_picture_s=%.2f",
                  since(panStart, r.at), r.phase.c_str(), r.mode.c_str(), r.flushed,
                  r.keyframeAsked ? 1 : 0,
                  r.queueAtExit.empty() ? "" : " queue_at_exit=", r.queueAtExit.c_str(),
                  aroundText.empty() ? "none" : aroundText.c_str(), medianWindow, presented3s,
                  medianPresented, longestStall(r.at - 1s, end + 3s));
    note(name + ".reprobe_" + std::to_string(i + 1), line);
    note(name + ".reprobe_" + std::to_string(i + 1) + "_result", !r.result.empty() ? r.result
                                                                 : !r.answer.empty()
                                                                     ? r.answer
                                                                     : "no answer logged");
  }
  figure(name + ".reprobes", counted, 0);
  figure(name + ".reprobes_pausing_the_video", paused, 0);
  figure(name + ".reprobes_flushing_the_queue", flushed, 0);
  figure(name + ".probe_pauses_any_phase", pausesAnyPhase, 0);
  figure(name + ".reprobe_worst_decoded_3s", worstDecoded, 0);
  figure(name + ".reprobe_worst_presented_3s", worstPresented, 0);
  note(name + ".load_average_end", loadAverage());
  s.stop();
  return 0;
}

}  // namespace
}  // namespace quendix::bench

int main(int argc, char** argv) {
  using namespace quendix::bench;
  std::string only;
  int settle = 5;
  int steadySeconds = 360;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--only" && i + 1 < argc) {
      only = argv[++i];
    } else if (a == "--settle" && i + 1 < argc) {
      settle = std::atoi(argv[++i]);
    } else if (a == "--duration" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      steadySeconds = std::atoi(argv[++i]);
    } else if (a == "--displays" && i + 1 < argc && std::atoi(argv[i + 1]) > 0) {
      gDisplayBase = std::atoi(argv[++i]);
    } else {
      std::fprintf(
          stderr,
          "usage: qx-session-bench [--only direct|video|loss|loss_<case>|narrow|narrow_<case>|"
          "steady] [--settle <s>] [--duration <s>] [--displays <n>]\n"
          "Runs whole sessions on this machine and prints one line per figure.\n"
          "--settle: seconds a loss, narrowing or steady case's session runs before it is "
          "measured (default 5).\n"
          "--duration: seconds of the steady case's picture (default 360); the steady case runs "
          "only when named.\n"
          "--displays: the sessions' X displays are :n (host) and :n+1 (viewer) instead of any "
          "free ones.\n");
      return 2;
    }
  }
  if (std::getenv(kInsideFlag) == nullptr) {
    // A user and network namespace of its own: libnice offers no loopback candidates, so the
    // two sides meet on a private tun interface there, and its loopback counts only them.
    setenv(kInsideFlag, "1", 1);
    std::vector<char*> args{const_cast<char*>("unshare"), const_cast<char*>("-rnm"),
                            const_cast<char*>("/proc/self/exe")};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    args[2] = const_cast<char*>(self.c_str());
    execvp("unshare", args.data());
    std::perror("qx-session-bench: unshare");
    return 1;
  }
  int tunFd = -1;
  if (!setUpNamespaceNetwork(tunFd)) {
    std::fprintf(stderr, "qx-session-bench: network namespace set-up failed\n");
    return 1;
  }
  int rc = 0;
  if (only.empty() || only == "direct" || only == "video") rc |= runDirect(only);
  if (only.empty() || only == "loss") rc |= runLoss("", std::chrono::seconds(settle));
  if (only.rfind("loss_", 0) == 0) rc |= runLoss(only, std::chrono::seconds(settle));
  if (only.empty() || only.rfind("narrow", 0) == 0)
    rc |= runNarrowing(only, std::chrono::seconds(settle));
  if (only == "steady")
    rc |= runSteady(std::chrono::seconds(settle), std::chrono::seconds(steadySeconds));
  close(tunFd);
  return rc;
}
