// The viewer display's pixels for the session bench: the host's frame counter read back from
// the viewer's window every millisecond.
#pragma once

#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "HostPainter.h"

namespace quendix::bench {

struct Presented {
  uint32_t value;
  int64_t at;
};

class ViewerReader {
 public:
  // `painter` says which counter values were drawn: a read of any other value is a misread.
  ViewerReader(const std::string& display, uint32_t window, const HostPainter& painter);
  ~ViewerReader();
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
  std::vector<Presented> since(uint32_t first) const;

 private:
  bool locate();
  // The counter in the marker row, or nothing when the row does not read as one.
  std::optional<uint32_t> read();
  void loop();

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

}  // namespace quendix::bench
