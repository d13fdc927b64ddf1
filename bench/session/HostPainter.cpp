/*
 * Draws numbered, time-stamped changes into an X11 window through XCB. Setup composes a desktop in
 * the off-screen pixmap back_; startTicking then makes the pictures a content needs and hands the
 * drawing to a thread. On each tick that thread picks the next number, stores its time in stamps_,
 * puts picture and marker together in back_ and copies the result to the window, so the number
 * read off the screen leads back to its time. The connection, gc_, back_ and counter_ are shared
 * between caller and thread, so the old thread is joined before a new start or the disconnect.
 */
#include "HostPainter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quendix::bench {

using namespace std::chrono_literals;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// stamps_ gets one slot for each number below kMaxCounter, the bound the ticking loop checks. A
// failed connection returns before ok_ is set to true; xcb_connect gives back an object even then,
// which the destructor still releases.
HostPainter::HostPainter(const std::string& display, int width, int height)
    : w_(width), h_(height), stamps_(kMaxCounter) {
  c_ = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c_)) return;
  screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  window_ = xcb_generate_id(c_);
  // The values must follow the order of the mask bits, back pixel before override-redirect.
  // Override-redirect keeps a window manager from moving or framing the window, so it stays at
  // 0,0.
  const uint32_t values[] = {screen_->black_pixel, 1};
  xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, w_, h_, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  gc_ = xcb_generate_id(c_);
  xcb_create_gc(c_, gc_, window_, 0, nullptr);
  xcb_map_window(c_, window_);
  back_ = xcb_generate_id(c_);
  xcb_create_pixmap(c_, screen_->root_depth, back_, window_, w_, h_);
  drawDesktop();
  drawMarker(0);
  xcb_copy_area(c_, back_, window_, gc_, 0, 0, 0, 0, w_, h_);
  sync();
  ok_ = true;
}

HostPainter::~HostPainter() {
  // The thread draws through c_, so it has to end before the connection does.
  stopTicking();
  if (c_) xcb_disconnect(c_);
}

// Makes a content's pictures on first use and keeps them for later phases. False comes back only
// when no filled frame could be made or the content is unknown; filledTried_ remembers a failed
// attempt too, so ffmpeg is not run again.
bool HostPainter::prepare(Content content) {
  switch (content) {
    case Content::kStatic:
      return true;
    case Content::kPan:
      if (frames_.empty()) makeVideoFrames();
      return true;
    case Content::kScroll:
      if (!scrollMade_) makeScrollPage();
      scrollMade_ = true;
      return true;
    case Content::kNatural:
      if (!naturalMade_) makeNaturalScene();
      naturalMade_ = true;
      return true;
    case Content::kFilled:
      if (!filledTried_) makeFilledFrames();
      filledTried_ = true;
      return !filled_.empty();
  }
  return false;
}

void HostPainter::startTicking(Content content, std::chrono::microseconds minGap,
                               std::chrono::microseconds maxGap) {
  // The old thread must be joined before stop_ is cleared, or it would miss the request and go on
  // drawing beside the new one.
  stopTicking();
  stop_ = false;
  // A picture that cannot be made leaves the desktop at rest, its counter ticking.
  if (!prepare(content)) content = Content::kStatic;
  // back_ may still hold a moving picture from an earlier phase. The desktop is redrawn with the
  // current number, so this is not counted as a change.
  if (content == Content::kStatic) {
    drawDesktop();
    drawMarker(counter_);
    xcb_copy_area(c_, back_, window_, gc_, 0, 0, 0, 0, w_, h_);
    sync();
  }
  // The loop copies natural_ before it makes the following frame, so the first one must exist
  // before the thread starts.
  if (content == Content::kNatural) makeNaturalFrame(counter_ + 1);
  thread_ = std::thread([this, content, minGap, maxGap] {
    // The fixed seed repeats the same gaps in every run; equal bounds give a steady rate.
    std::mt19937 rng(14);
    std::uniform_int_distribution<int64_t> gap(minGap.count(), maxGap.count());
    auto next = Clock::now();
    while (!stop_) {
      // The deadline grows from the previous deadline, not from the time of waking, so small
      // delays do not add up.
      next += std::chrono::microseconds(gap(rng));
      std::this_thread::sleep_until(next);
      const uint32_t value = counter_ + 1;
      // Numbers go on across phases and are never reused. At kMaxCounter the thread ends by
      // itself, which keeps the index into stamps_ in range.
      if (value >= kMaxCounter) break;
      stamps_[value] = nowNs();
      // Each change reaches the window in one request, so that no capture sees half of it.
      // The picture itself is ready in a pixmap before the stamp.
      if (content == Content::kStatic) {
        drawMarker(value);
        // Only the marker and its 8-pixel border are copied, the same rectangle drawMarker
        // repaints, so the rest of the desktop stays untouched.
        xcb_copy_area(c_, back_, window_, gc_, kMarkX - 8, kMarkY - 8, kMarkX - 8, kMarkY - 8,
                      kMarkBlocks * kBlock + 16, kBlock + 16);
      } else {
        if (content == Content::kPan) {
          xcb_copy_area(c_, frames_[value % frames_.size()], back_, gc_, 0, 0, 0, 0, w_, h_);
        } else if (content == Content::kScroll) {
          // The offset wraps at kScrollPeriod. The page is h_ rows longer than that, so a full
          // screen can be copied from any offset.
          const int offset = static_cast<int>(value * kScrollStep % kScrollPeriod);
          xcb_copy_area(c_, page_, back_, gc_, 0, static_cast<int16_t>(offset), 0, 0, w_, h_);
        } else if (content == Content::kFilled) {
          xcb_copy_area(c_, filled_[value % filled_.size()], back_, gc_, 0, 0, 0, 0, w_, h_);
        } else {
          xcb_copy_area(c_, natural_, back_, gc_, 0, 0, 0, 0, w_, h_);
        }
        // The marker goes on after the picture, which covers the whole of back_ and would wipe it
        // out.
        drawMarker(value);
        xcb_copy_area(c_, back_, window_, gc_, 0, 0, 0, 0, w_, h_);
      }
      sync();
      counter_ = value;
      // The next natural frame is made now, outside the next change's latency.
      if (content == Content::kNatural) makeNaturalFrame(value + 1);
      // With 33 ms gaps, a stall of 500 ms would otherwise be followed by about 15 changes back to
      // back. A lag of up to 200 ms is still caught up.
      if (Clock::now() > next + 200ms) next = Clock::now();  // fell behind: do not burst
    }
  });
}

// The loop tests stop_ only between ticks, so this can wait out the current gap and one last
// change may still be drawn and counted. Calling it with no thread running does nothing more than
// set the flag.
void HostPainter::stopTicking() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// A zero drawable means back_. The colour stays set in the shared gc_, so each fill sets its own.
void HostPainter::fill(uint32_t rgb, int x, int y, int w, int h, xcb_drawable_t on) {
  xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
  const xcb_rectangle_t r{static_cast<int16_t>(x), static_cast<int16_t>(y),
                          static_cast<uint16_t>(w), static_cast<uint16_t>(h)};
  xcb_poly_fill_rectangle(c_, on != 0 ? on : back_, gc_, 1, &r);
}

void HostPainter::drawDesktop() {
  fill(0x3A6EA5, 0, 0, w_, h_);
  fill(0xF0F0F0, 300, 200, 900, 600);
  fill(0x2B579A, 300, 200, 900, 32);
  for (int line = 0; line < 20; ++line)
    fill(0x404040, 330, 260 + line * 26, 300 + (line * 97) % 500, 10);
  fill(0xFAFAFA, 1000, 450, 700, 500);
  fill(0x1E7145, 1000, 450, 700, 32);
  fill(0x202020, 0, h_ - 48, w_, 48);
}

// Writes the number as black and white blocks, lowest bit leftmost, on a grey border. Blocks from
// kBits on carry the parity of the ones: 5 has two ones and gives black, 7 has three and gives
// white.
void HostPainter::drawMarker(uint32_t value) {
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

// Computes one texture larger than the screen and cuts 30 views from it, each 7 pixels further
// right and 3 further down. Going from the last view to the first jumps back 203 and 87 pixels.
void HostPainter::makeVideoFrames() {
  constexpr int kFrames = 30, kStepX = 7, kStepY = 3;
  const int tw = w_ + kFrames * kStepX, th = h_ + kFrames * kStepY;
  std::vector<uint32_t> texture(static_cast<size_t>(tw) * th);
  std::mt19937 rng(7);
  for (int y = 0; y < th; ++y) {
    for (int x = 0; x < tw; ++x) {
      const double a = std::sin(x / 53.0) * std::cos(y / 41.0);
      const double b = std::sin((x + y) / 19.0);
      // One noise value serves all three channels, so the grain changes brightness rather than
      // hue.
      const int noise = static_cast<int>(rng() % 24);
      const auto ch = [&](double v, int off) {
        return std::clamp(static_cast<int>(128 + 90 * v) + noise + off, 0, 255);
      };
      texture[static_cast<size_t>(y) * tw + x] =
          (ch(a, 0) << 16) | (ch(b, -20) << 8) | ch(0.5 * a + 0.5 * b, 10);
    }
  }
  // The texture's rows are wider than the screen, while the upload needs them packed at w_, hence
  // the copy. Bands keep the requests smaller: 460,800 bytes at a width of 1920, against 8,294,400
  // for a whole 1080-row picture.
  constexpr int kRows = 60;
  std::vector<uint32_t> strip(static_cast<size_t>(w_) * kRows);
  for (int f = 0; f < kFrames; ++f) {
    const xcb_pixmap_t p = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, p, window_, w_, h_);
    for (int y0 = 0; y0 < h_; y0 += kRows) {
      for (int y = 0; y < kRows; ++y) {
        std::memcpy(&strip[static_cast<size_t>(y) * w_],
                    &texture[static_cast<size_t>(y0 + y + f * kStepY) * tw + f * kStepX], w_ * 4);
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, p, gc_, w_, kRows, 0, static_cast<int16_t>(y0),
                    0, screen_->root_depth, static_cast<uint32_t>(strip.size() * 4),
                    reinterpret_cast<const uint8_t*>(strip.data()));
    }
    sync();
    frames_.push_back(p);
  }
}

// Reads raw frames from ffmpeg, whose bgr0 byte order is 0x00RRGGBB on a little-endian machine. A
// short read ends the loop, and the complete frames so far are kept, since the ticking loop wraps
// at filled_.size(). Without ffmpeg nothing arrives and the result is false.
bool HostPainter::makeFilledFrames() {
  constexpr int kFrames = 30;
  const std::string size = std::to_string(w_) + "x" + std::to_string(h_);
  const std::string command = "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=" + size +
                              ":rate=30,noise=alls=40:allf=t+u -frames:v " +
                              std::to_string(kFrames) + " -f rawvideo -pix_fmt bgr0 - 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  const size_t frameBytes = static_cast<size_t>(w_) * h_ * 4;
  std::vector<uint8_t> frame(frameBytes);
  constexpr int kRows = 40;
  while (filled_.size() < kFrames && std::fread(frame.data(), 1, frameBytes, pipe) == frameBytes) {
    const xcb_pixmap_t p = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen_->root_depth, p, window_, w_, h_);
    for (int y0 = 0; y0 < h_; y0 += kRows) {
      // The last band may be shorter: a height of 1050 leaves 10 rows after 26 full bands.
      const int rows = std::min(kRows, h_ - y0);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, p, gc_, w_, rows, 0, static_cast<int16_t>(y0), 0,
                    screen_->root_depth, static_cast<uint32_t>(w_ * rows * 4),
                    frame.data() + static_cast<size_t>(y0) * w_ * 4);
    }
    sync();
    filled_.push_back(p);
  }
  pclose(pipe);
  return !filled_.empty();
}

// Draws a page of made-up text whose last h_ rows repeat its beginning, so the picture does not
// jump when the scroll offset wraps to 0.
void HostPainter::makeScrollPage() {
  page_ = xcb_generate_id(c_);
  xcb_create_pixmap(c_, screen_->root_depth, page_, window_, w_, kScrollPeriod + h_);
  fill(0xFFFFFF, 0, 0, w_, kScrollPeriod + h_, page_);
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
      // The heading's number is its own line index. The leading digit is also what marks it as a
      // heading when the page is drawn; body lines start with a letter.
      lines.emplace_back(std::to_string(lines.size()) + ". " + words(rng, 4 + rng() % 5));
      lines.emplace_back("");
    }
    const int paragraph = 3 + static_cast<int>(rng() % 7);
    for (int i = 0; i < paragraph; ++i)
      lines.push_back(words(rng, i + 1 == paragraph ? 6 + rng() % 14 : 22 + rng() % 6));
    lines.emplace_back("");
  }
  // The last paragraph may run past the page, so the surplus is cut.
  lines.resize(kScrollPeriod / kLineHeight);
  for (int y = 0; y < kScrollPeriod + h_; y += kLineHeight) {
    const std::string& line = lines[static_cast<size_t>(y % kScrollPeriod / kLineHeight)];
    if (line.empty()) continue;
    const bool isHeading = std::isdigit(static_cast<unsigned char>(line[0])) != 0;
    xcb_change_gc(c_, text, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND, isHeading ? heading : body);
    const int x = isHeading ? 320 : 340;
    for (size_t at = 0; at < line.size(); at += 250) {  // ImageText8 takes 255 at most
      const std::string part = line.substr(at, 250);
      // Pieces are placed for glyphs 6 pixels wide: the second starts 250 * 6 = 1,500 pixels after
      // the first.
      xcb_image_text_8(c_, static_cast<uint8_t>(part.size()), page_, text,
                       static_cast<int16_t>(x + static_cast<int>(at) * 6),
                       static_cast<int16_t>(y + 12), part.c_str());
    }
  }
  xcb_free_gc(c_, text);
  xcb_close_font(c_, font);
  sync();
}

std::string HostPainter::words(std::mt19937& rng, size_t count) {
  std::string out;
  for (size_t w = 0; w < count; ++w) {
    if (!out.empty()) out += ' ';
    // Gives 1 to 8 letters, with the middle lengths more frequent than the ends.
    const size_t length = 1 + rng() % 3 + rng() % 6;
    for (size_t i = 0; i < length; ++i) out += static_cast<char>('a' + rng() % 26);
    if (rng() % 9 == 0) out += ',';
  }
  return out + '.';
}

// Computes the scene once, because each pixel sums 14 Gaussian blobs; a frame then only needs a
// window of it plus grain.
void HostPainter::makeNaturalScene() {
  scene_.resize(static_cast<size_t>(sceneW()) * sceneH());
  struct Blob {
    double x, y, r, red, green, blue;
  };
  std::mt19937 rng(3);
  std::vector<Blob> blobs;
  for (int i = 0; i < 14; ++i) {
    blobs.push_back({static_cast<double>(rng() % sceneW()), static_cast<double>(rng() % sceneH()),
                     80.0 + rng() % 260, -60.0 + rng() % 120, -60.0 + rng() % 120,
                     -60.0 + rng() % 120});
  }
  for (int y = 0; y < sceneH(); ++y) {
    for (int x = 0; x < sceneW(); ++x) {
      // Sky to ground, with slow undulations.
      const double t = static_cast<double>(y) / sceneH();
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
      scene_[static_cast<size_t>(y) * sceneW() + x] = (ch(r) << 16) | (ch(g) << 8) | ch(b);
    }
  }
  // Grain: a triangular spread of about +-6 levels, read from a random place each frame.
  grain_.resize(static_cast<size_t>(w_) * h_ + kGrainShift);
  for (auto& v : grain_)
    v = static_cast<int8_t>(static_cast<int>(rng() % 7) - 3 + static_cast<int>(rng() % 7) - 3);
  natural_ = xcb_generate_id(c_);
  xcb_create_pixmap(c_, screen_->root_depth, natural_, window_, w_, h_);
}

// Runs from 0 up to span and back without a jump: with a span of 100, steps 99, 100, 101 and 200
// give 99, 100, 99 and 0.
int HostPainter::bounce(uint32_t step, int span) {
  const int phase = static_cast<int>(step % static_cast<uint32_t>(2 * span));
  return phase < span ? phase : 2 * span - phase;
}

// Moves the view two pixels across and one down per number, turning back at the edges of the span.
// It runs on the caller's thread before ticking starts and on the ticking thread afterwards, never
// on both at once.
void HostPainter::makeNaturalFrame(uint32_t value) {
  const int ox = bounce(value * 2, kSceneSpanX), oy = bounce(value, kSceneSpanY);
  const size_t shift = grainRng_() % kGrainShift;
  constexpr int kRows = 60;
  std::vector<uint32_t>& strip = naturalStrip_;
  strip.resize(static_cast<size_t>(w_) * kRows);
  for (int y0 = 0; y0 < h_; y0 += kRows) {
    for (int y = 0; y < kRows; ++y) {
      const uint32_t* src = &scene_[static_cast<size_t>(y0 + y + oy) * sceneW() + ox];
      const int8_t* grain = &grain_[shift + static_cast<size_t>(y0 + y) * w_];
      uint32_t* dst = &strip[static_cast<size_t>(y) * w_];
      for (int x = 0; x < w_; ++x) {
        const int n = grain[x];
        const auto ch = [n](uint32_t v) {
          // Each channel is clamped by itself; a 2 with grain of -6 would otherwise go negative
          // and spill into the channels above it.
          return static_cast<uint32_t>(std::clamp(static_cast<int>(v & 255) + n, 0, 255));
        };
        const uint32_t p = src[x];
        dst[x] = (ch(p >> 16) << 16) | (ch(p >> 8) << 8) | ch(p);
      }
    }
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, natural_, gc_, w_, kRows, 0,
                  static_cast<int16_t>(y0), 0, screen_->root_depth,
                  static_cast<uint32_t>(strip.size() * 4),
                  reinterpret_cast<const uint8_t*>(strip.data()));
  }
  // Flushing is enough here: the server handles one connection's requests in order, so the next
  // tick's copy finds the finished picture.
  xcb_flush(c_);
}

}  // namespace quendix::bench
