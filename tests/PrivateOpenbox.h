#pragma once
// openbox on a test's own X server, for what only a real window manager does (frames, size
// hints, full screen). Running once the manager takes windows; stopped on destruction.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace quendix::testing {

class PrivateOpenbox {
 public:
  explicit PrivateOpenbox(const std::string& display) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    std::string env = "DISPLAY=" + display;
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "DISPLAY=", 8) != 0) envp.push_back(*e);
    }
    envp.push_back(env.data());
    envp.push_back(nullptr);
    const int rc = posix_spawnp(&pid_, "openbox", &actions, nullptr, const_cast<char**>(argv),
                                envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      return;
    }
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) running_ = managesAWindow(c);
    xcb_disconnect(c);
  }

  ~PrivateOpenbox() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  PrivateOpenbox(const PrivateOpenbox&) = delete;
  PrivateOpenbox& operator=(const PrivateOpenbox&) = delete;

  // False when openbox is not installed or did not take the screen.
  [[nodiscard]] bool running() const { return running_; }

 private:
  // Whether the manager takes a window of ours. The root names its check window before
  // openbox handles map requests: one sent meanwhile is dropped, and a client that then waits
  // for its window's MapNotify (SDL's show does) waits for ever. So a probe window is mapped,
  // again after each quiet moment, until the manager frames it, and then destroyed.
  bool managesAWindow(xcb_connection_t* c) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t probe = xcb_generate_id(c);
    const uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_EVENT_MASK,
                      &events);
    bool framed = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!framed && xcb_connection_has_error(c) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) != 0) {  // openbox ended (or could not start)
        pid_ = -1;
        break;
      }
      xcb_map_window(c, probe);
      xcb_flush(c);
      pollfd pfd{xcb_get_file_descriptor(c), POLLIN, 0};
      (void)poll(&pfd, 1, 200);
      while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
        framed = framed || (e->response_type & 0x7F) == XCB_REPARENT_NOTIFY;
        free(e);
      }
    }
    xcb_destroy_window(c, probe);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // done before we go
    return framed;
  }

  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace quendix::testing
