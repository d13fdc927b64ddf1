#pragma once
// A real main window on an X server of its own, with its user folders in a temporary folder,
// and an X client beside it that watches what the window asks of the window manager.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "app/MainWindow.h"
#include "platform/gui/EventLoop.h"

namespace quendix::app::test {

namespace fs = std::filesystem;

// Asks for what the window manager hears: client messages sent to the root window.
class RootWatcher {
 public:
  explicit RootWatcher(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection_);
  }
  ~RootWatcher() {
    if (connection_ != nullptr) xcb_disconnect(connection_);
  }
  RootWatcher(const RootWatcher&) = delete;
  RootWatcher& operator=(const RootWatcher&) = delete;

  [[nodiscard]] bool ok() const {
    return connection_ != nullptr && xcb_connection_has_error(connection_) == 0;
  }
  xcb_connection_t* connection() { return connection_; }
  [[nodiscard]] xcb_window_t root() const { return root_; }

  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<uint16_t>(strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return atom;
  }

  struct Message {
    xcb_window_t window = 0;
    xcb_atom_t type = 0;
    uint32_t data[5] = {};
  };
  // Client messages received so far (kept; other events are dropped).
  const std::vector<Message>& messages() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
      if ((event->response_type & 0x7F) == XCB_CLIENT_MESSAGE) {
        const auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        Message kept;
        kept.window = m->window;
        kept.type = m->type;
        for (int i = 0; i < 5; ++i) kept.data[i] = m->data.data32[i];
        messages_.push_back(kept);
      }
      free(event);
    }
    return messages_;
  }
  bool received(xcb_window_t window, xcb_atom_t type,
                const std::function<bool(const Message&)>& matches = {}) {
    for (const Message& m : messages()) {
      if (m.window == window && m.type == type && (!matches || matches(m))) return true;
    }
    return false;
  }

  [[nodiscard]] bool viewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* reply = xcb_get_window_attributes_reply(
        connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    free(reply);
    return viewable;
  }

  // The window's WM_HINTS flags (0 without the property).
  [[nodiscard]] uint32_t wmHintFlags(xcb_window_t window) {
    xcb_get_property_reply_t* reply = xcb_get_property_reply(
        connection_,
        xcb_get_property(connection_, 0, window, XCB_ATOM_WM_HINTS, XCB_ATOM_WM_HINTS, 0, 9),
        nullptr);
    uint32_t flags = 0;
    if (reply != nullptr && xcb_get_property_value_length(reply) >= 4) {
      flags = static_cast<const uint32_t*>(xcb_get_property_value(reply))[0];
    }
    free(reply);
    return flags;
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  std::vector<Message> messages_;
};

class MainWindowFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    std::string pattern = (fs::temp_directory_path() / "qx-maincontrols-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    for (const char* sub : {"home", "config", "state", "data", "cache", "machine"}) {
      fs::create_directories(root_ / sub);
    }
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    // Mesa keeps allocations for the life of the process; pinned so LeakSanitizer can name them.
    for (const char* library :
         {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
      dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
    }
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
    window_ = MainWindow::create(*loop_, MainWindow::Options{});
    ASSERT_NE(window_, nullptr);
    window_->show();
    pump(300);
  }

  void TearDown() override {
    window_.reset();
    loop_.reset();
    if (!root_.empty()) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
  }

  // Runs the loop until `done` holds or `timeout` passes; returns `done()`.
  bool pumpUntil(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    loop_->setTimer(kPumpTimer, std::chrono::milliseconds(5), [&] {
      if (done() || std::chrono::steady_clock::now() > deadline) loop_->quit(0);
    });
    loop_->run();
    loop_->killTimer(kPumpTimer);
    return done();
  }
  void pump(int ms) { (void)pumpUntil([] { return false; }, std::chrono::milliseconds(ms)); }

  // The output of a command run on the test's display (its first line, without the newline).
  std::string firstLineOf(const std::string& command) {
    const std::string full = "DISPLAY=" + xvfb_.name() + " " + command;
    FILE* pipe = ::popen(full.c_str(), "r");
    if (pipe == nullptr) return {};
    char buffer[256] = {};
    std::string line;
    if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
    (void)::pclose(pipe);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  // The main window's X id.
  xcb_window_t mainWindowId() {
    return static_cast<xcb_window_t>(
        std::strtoul(firstLineOf("xdotool search --name '^Quendix Viewer$'").c_str(), nullptr, 10));
  }

  static constexpr platform::gui::EventLoop::TimerId kPumpTimer = 0x7E570002;
  testing::PrivateXvfb xvfb_;
  fs::path root_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::unique_ptr<MainWindow> window_;
};

}  // namespace quendix::app::test
