#pragma once
// DISPLAY set for a scope: the capture tests point it at their private X server, or at none.
#include <cstdlib>
#include <string>

namespace quendix::platform {

// Sets DISPLAY for the scope.
class ScopedDisplay {
 public:
  explicit ScopedDisplay(const char* value) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old, had_ = true;
    if (value == nullptr) {
      unsetenv("DISPLAY");
    } else {
      setenv("DISPLAY", value, 1);
    }
  }
  ~ScopedDisplay() {
    if (had_) {
      setenv("DISPLAY", old_.c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  ScopedDisplay(const ScopedDisplay&) = delete;
  ScopedDisplay& operator=(const ScopedDisplay&) = delete;

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace quendix::platform
