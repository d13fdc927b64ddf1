#pragma once

#include <array>
#include <cstdint>

namespace quendix::host {

// The rate the path delivers, as the viewer's counts and the host's own agree: per report, the
// datagrams the viewer says arrived, never more than the host put on the wire meanwhile (a
// viewer cannot report more delivered than was sent). Over the last few reports.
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
    int64_t intervalMs = 0;
  };
  std::array<Entry, kReports> entries_{};
  int count_ = 0;
  int next_ = 0;
};

}  // namespace quendix::host
