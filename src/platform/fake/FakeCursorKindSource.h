/*
 * Hands out the name and the image last set, under one mutex, so a test may change them while
 * another thread polls; each value stays until it is replaced.
 */
#pragma once
// A cursor kind source the test sets by hand.
#include <mutex>

#include "platform/CursorKindSource.h"

namespace quendix::platform {

class FakeCursorKindSource final : public CursorKindSource {
 public:
  // nullopt: the display cannot say.
  void setName(std::optional<std::string> name) {
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
  }
  void setImage(std::optional<CursorImage> image) {
    std::lock_guard lock(mutex_);
    image_ = std::move(image);
  }
  std::optional<std::string> currentName() override {
    std::lock_guard lock(mutex_);
    // Only name queries are counted; image() leaves the counter alone.
    ++calls_;
    return name_;
  }
  std::optional<CursorImage> image() override {
    std::lock_guard lock(mutex_);
    return image_;
  }
  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  // Reported until the first setName(), whereas the image starts out absent.
  std::optional<std::string> name_ = std::string("left_ptr");
  std::optional<CursorImage> image_;
  int calls_ = 0;
};

}  // namespace quendix::platform
