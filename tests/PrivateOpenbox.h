#pragma once
// openbox on a test's own X server, for what only a real window manager does (frames, size
// hints, full screen). Running once the manager has claimed the screen; stopped on destruction.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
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
    // The manager has claimed the screen once the root names its check window.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
      const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
      const char* name = "_NET_SUPPORTING_WM_CHECK";
      xcb_intern_atom_reply_t* atom =
          xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (atom != nullptr && !running_ && std::chrono::steady_clock::now() < deadline) {
        xcb_get_property_reply_t* p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        running_ = p != nullptr && xcb_get_property_value_length(p) == 4;
        free(p);
        if (!running_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      free(atom);
    }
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
  pid_t pid_ = -1;
  bool running_ = false;
};

}  // namespace quendix::testing
