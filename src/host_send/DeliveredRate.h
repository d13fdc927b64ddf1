#pragma once

#include <array>
#include <cstdint>

namespace quendix::host {

// The rate the path delivers, as the viewer's counts and the host's own agree: the datagrams
// the viewer says arrived over the last few reports, never more than the host put on the wire
// over the same reports (a viewer cannot report more delivered than was sent). The two are
// compared over the whole run of reports, not one by one: the host counts between two
// arrivals, the viewer over its own interval, and a report that arrives late or bunched with
// the next moves datagrams from one host span to another.
// Not thread-safe; times are steady ms.
class DeliveredRate {
 public:
  static constexpr int kReports = 6;  // three seconds of reports

  // `received` datagrams in the viewer's interval of `intervalMs`; `sent` what the host sent
  // since the previous report (-1 = unknown).
  void add(int64_t atMs, double received, double sent, int64_t intervalMs);
  void clear() { *this = DeliveredRate(); }
  // Bits per second over the recorded reports; 0 with fewer than two.
  [[nodiscard]] double bps() const;

 private:
  struct Entry {
    double packets = 0;
    double sent = -1;  // -1 = unknown
    int64_t intervalMs = 0;
  };
  std::array<Entry, kReports> entries_{};
  int count_ = 0;
  int next_ = 0;
};

}  // namespace quendix::host
