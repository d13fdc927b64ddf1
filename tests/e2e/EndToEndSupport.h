/*
 * Starts programs, feeds them a known picture and checks what arrives at the other end. Child owns
 * a spawned process and sends its output to a file; run wraps it for commands that finish and
 * reads that file back. HostPicture paints its window and, on a thread of its own, stores the
 * presses X delivers, with one mutex guarding the colours and presses shared with the caller's
 * thread. sampleWindow returns displayed pixels as an Rgb, which near compares with an expected
 * colour. Because programs and displays answer in their own time, eventually polls a condition
 * until it holds or time runs out.
 */
#pragma once
// Helpers of the end-to-end sessions: child processes with their own environment, commands
// run to completion (xdotool), a host display picture that records the input it receives, and
// pixels read back from a display.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quendix::e2e {

using namespace std::chrono_literals;

// The process environment with `overrides` ("NAME=value") replacing same-named entries.
inline std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& o : overrides) {
      // The compared prefix includes the '=', so "HOME=/tmp" replaces "HOME=/root" but leaves
      // "HOMEPAGE=x" alone. Each override therefore has to contain an '='.
      if (entry.compare(0, o.find('=') + 1, o, 0, o.find('=') + 1) == 0) replaced = true;
    }
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Owns one process: pid_ is positive from a successful spawn until waitExit reaps it, and -1
// otherwise. Copying is deleted because two owners would kill and reap the same pid.
class Child {
 public:
  // Output (stdout and stderr) goes to `outputFile`.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const std::string& outputFile) {
    // posix_spawnp takes arrays of non-const char pointers ended by a null, so the strings are
    // copied here and must stay alive and unresized until the call returns.
    std::vector<std::string> a = argv, e = env;
    std::vector<char*> av, ev;
    for (auto& s : a) av.push_back(s.data());
    av.push_back(nullptr);
    for (auto& s : e) ev.push_back(s.data());
    ev.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Must follow the open of descriptor 1: stderr becomes a duplicate of it and shares its file
    // offset, so the two streams append to each other instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawnp(&pid_, av[0], &actions, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    // A child still held here is killed and then reaped with a blocking wait, so none outlives its
    // owner or stays behind as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The exit code once it exits within `timeout`; -1 when it did not (or died of a signal).
  int waitExit(std::chrono::milliseconds timeout) {
    // The state is checked before the deadline, so even a zero timeout notices a child that has
    // already exited. On a timeout the child keeps running and pid_ is kept, so a later call can
    // wait again.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // Once reaped, the pid may be reused by the system; forgetting it keeps terminate and the
        // destructor from signalling an unrelated process.
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > end) return -1;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  // Asks with SIGTERM only. A child that ignores it yields -1 after `timeout` and is left for the
  // destructor to kill.
  int terminate(std::chrono::milliseconds timeout) {
    if (pid_ > 0) kill(pid_, SIGTERM);
    return waitExit(timeout);
  }

 private:
  pid_t pid_ = -1;
};

// Reads from byte `from` to the end; a file that cannot be opened gives an empty string. A size
// taken earlier with fileSize, passed as `from`, selects just what was appended since.
inline std::string readFile(const std::string& path, size_t from = 0) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  in.seekg(static_cast<std::streamoff>(from));
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline size_t fileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? static_cast<size_t>(in.tellg()) : 0;
}

// Runs a command to its end (bounded by `timeout`); its exit code and output.
struct RunResult {
  int code = -1;
  std::string output;
};
inline RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& scratchFile, std::chrono::milliseconds timeout = 10s) {
  RunResult r;
  {
    // The inner scope ends the child before the file is read: one that overran `timeout` is killed
    // and reaped first, leaving code at -1 and the output it had written so far.
    Child child(argv, env, scratchFile);
    r.code = child.waitExit(timeout);
  }
  r.output = readFile(scratchFile);
  return r;
}

template <typename Fn>
bool eventually(Fn fn, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (fn()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline covers a condition that came true during the final sleep, and
  // gives a zero timeout one check. `fn` is called repeatedly and is not interrupted if it blocks.
  return fn();
}

struct Rgb {
  int r = 0, g = 0, b = 0;
  // Each channel must be within the tolerance, bounds included: (230,30,30) and (200,60,50) differ
  // by 30, 30 and 20 and match, while (30,200,30) is 200 away in red and does not.
  bool near(const Rgb& o, int tolerance = 70) const {
    return std::abs(r - o.r) <= tolerance && std::abs(g - o.g) <= tolerance &&
           std::abs(b - o.b) <= tolerance;
  }
  std::string text() const {
    return "(" + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b) + ")";
  }
};

// A full-screen window on the host display painted in four coloured quadrants; it records the
// buttons and keys that reach it (the pointer decides where keys go on a display without a
// window manager).
class HostPicture {
 public:
  // Positions are relative to the window, which is placed at the root's origin, so they are
  // display coordinates too.
  struct Press {
    int x = 0, y = 0;
    uint32_t detail = 0;  // button, or the key's keysym
  };

  HostPicture(const std::string& display, int width, int height) : width_(width), height_(height) {
    c_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    // X reads these values in ascending order of the mask bits: back pixel, override-redirect,
    // event mask. Override-redirect keeps a window manager from moving or framing the window.
    const uint32_t values[] = {
        screen->black_pixel, 1,
        XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0,
                      static_cast<uint16_t>(width), static_cast<uint16_t>(height), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, 0, nullptr);
    // Loaded before the thread starts, since loop reads the key table and nothing changes it
    // afterwards.
    loadKeymap();
    xcb_map_window(c_, window_);
    xcb_flush(c_);
    ok_ = true;
    thread_ = std::thread([this] { loop(); });
  }
  ~HostPicture() {
    stop_ = true;
    // The thread uses the connection, so it has to finish before the disconnect. It polls instead
    // of blocking, which lets it see stop_ without another event arriving.
    if (thread_.joinable()) thread_.join();
    if (c_) xcb_disconnect(c_);
  }
  bool ok() const { return ok_; }

  // Top-left, top-right, bottom-left, bottom-right.
  void paint(const std::array<Rgb, 4>& quadrants) {
    std::lock_guard lock(mutex_);
    // Kept as well as drawn, because loop repaints from colours_ whenever the window is exposed.
    colours_ = quadrants;
    drawLocked();
  }
  std::vector<Press> buttons() const {
    std::lock_guard lock(mutex_);
    return buttons_;
  }
  std::vector<Press> keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
  }

 private:
  // The caller holds mutex_: both threads draw with the same graphics context, and interleaved
  // calls could fill a quadrant with the other's foreground colour.
  void drawLocked() {
    const int w = width_ / 2, h = height_ / 2;
    for (int i = 0; i < 4; ++i) {
      const Rgb& c = colours_[i];
      // Packs the colour as 0xRRGGBB, so (230,30,30) becomes 0xE61E1E; this relies on a visual
      // with red in bits 16 to 23.
      const uint32_t pixel = (static_cast<uint32_t>(c.r) << 16) | (c.g << 8) | c.b;
      xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &pixel);
      // Index 2 is column 0, row 1: at 1280x720 its rectangle starts at (0,360) and measures
      // 640x360.
      const xcb_rectangle_t rect{static_cast<int16_t>((i % 2) * w),
                                 static_cast<int16_t>((i / 2) * h), static_cast<uint16_t>(w),
                                 static_cast<uint16_t>(h)};
      xcb_poly_fill_rectangle(c_, window_, gc_, 1, &rect);
    }
    xcb_flush(c_);
  }
  void loadKeymap() {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    minKeycode_ = setup->min_keycode;
    auto* reply = xcb_get_keyboard_mapping_reply(
        c_,
        xcb_get_keyboard_mapping(c_, setup->min_keycode,
                                 static_cast<uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    // Without a mapping keysyms_ stays empty, and key presses are still recorded, with detail 0.
    if (!reply) return;
    perKeycode_ = reply->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
    free(reply);
  }
  void loop() {
    while (!stop_) {
      xcb_generic_event_t* e = xcb_poll_for_event(c_);
      if (!e) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      // Taken only once an event is there, so the sleep above does not hold up paint or the
      // getters.
      std::lock_guard lock(mutex_);
      // The top bit marks events sent by another client with SendEvent; masking it off handles
      // them like real ones.
      switch (e->response_type & 0x7f) {
        case XCB_EXPOSE:
          drawLocked();
          break;
        case XCB_BUTTON_PRESS: {
          auto* b = reinterpret_cast<xcb_button_press_event_t*>(e);
          buttons_.push_back({b->event_x, b->event_y, b->detail});
          break;
        }
        case XCB_KEY_PRESS: {
          auto* k = reinterpret_cast<xcb_key_press_event_t*>(e);
          // The table holds perKeycode_ symbols per keycode, starting at minKeycode_. With a
          // minimum of 8 and 7 symbols each, keycode 24 gives (24 - 8) * 7 = 112, the key's first
          // symbol, so Shift makes no difference.
          const size_t index = static_cast<size_t>(k->detail - minKeycode_) * perKeycode_;
          keys_.push_back({k->event_x, k->event_y, index < keysyms_.size() ? keysyms_[index] : 0});
          break;
        }
        default:
          break;
      }
      free(e);
    }
  }

  int width_, height_;
  xcb_connection_t* c_ = nullptr;
  xcb_window_t window_ = 0;
  xcb_gcontext_t gc_ = 0;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::array<Rgb, 4> colours_{};
  std::vector<Press> buttons_, keys_;
  uint8_t minKeycode_ = 8;
  int perKeycode_ = 1;
  std::vector<xcb_keysym_t> keysyms_;
  std::thread thread_;
};

// The mean colour of a small square of a window, read from the display's root.
inline bool sampleWindow(const std::string& display, uint32_t window, double fx, double fy,
                         Rgb& out) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  bool ok = false;
  if (!xcb_connection_has_error(c)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto* geo = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    auto* pos = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, screen->root, 0, 0), nullptr);
    if (geo && pos) {
      constexpr int kSide = 8;
      // `fx` and `fy` are fractions of the window's size, and the square is centred on that point:
      // for a window at x 0, 1280 wide, 0.25 gives 320 - 4 = 316, covering columns 316 to 323.
      const int x = pos->dst_x + static_cast<int>(geo->width * fx) - kSide / 2;
      const int y = pos->dst_y + static_cast<int>(geo->height * fy) - kSide / 2;
      auto* image = xcb_get_image_reply(
          c,
          xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<int16_t>(x),
                        static_cast<int16_t>(y), kSide, kSide, ~0u),
          nullptr);
      // The averaging needs 4 bytes per pixel, 256 in all, in blue, green, red order. A failed or
      // shorter reply returns false and leaves `out` unchanged.
      if (image && xcb_get_image_data_length(image) >= kSide * kSide * 4) {
        const uint8_t* p = xcb_get_image_data(image);
        long r = 0, g = 0, b = 0;
        for (int i = 0; i < kSide * kSide; ++i) {
          b += p[4 * i];
          g += p[4 * i + 1];
          r += p[4 * i + 2];
        }
        out = {static_cast<int>(r / (kSide * kSide)), static_cast<int>(g / (kSide * kSide)),
               static_cast<int>(b / (kSide * kSide))};
        ok = true;
      }
      free(image);
    }
    free(geo);
    free(pos);
  }
  xcb_disconnect(c);
  return ok;
}

}  // namespace quendix::e2e
