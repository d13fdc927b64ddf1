#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>

#include "foundation/Logger.h"

namespace quendix::fuzz {

// Reads an input as a sequence of records, each a small header and then a u16 little-endian
// length and that many bytes (fewer when the input ends first).
class RecordReader {
 public:
  RecordReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::span<const uint8_t> chunk() {
    const size_t want = byte() | (size_t{byte()} << 8);
    const size_t take = want < size_ - pos_ ? want : size_ - pos_;
    std::span<const uint8_t> out(data_ + pos_, take);
    pos_ += take;
    return out;
  }
  std::span<const uint8_t> rest() {
    std::span<const uint8_t> out(data_ + pos_, size_ - pos_);
    pos_ = size_;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// One step of a fake clock from one input byte: below 128 in 100 us steps (up to 12.7 ms),
// above in 10 ms steps (up to 1.27 s), so that inputs reach both the pacing and the repair
// time scales.
inline int64_t clockStepNs(uint8_t step) {
  return step < 128 ? int64_t{step} * 100000 : int64_t{step - 128} * 10000000;
}

// A fuzz target's own check failed: prints why and aborts so that libFuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}
#define QX_FUZZ_CHECK(cond) \
  do {                      \
    if (!(cond)) ::quendix::fuzz::fail(#cond); \
  } while (0)

// Logging stays off (every line would also go to a file); QUENDIX_FUZZ_LOG=1 or 2 turns it on
// at that level, into $TMPDIR/quendix-fuzz-logs, to see what an input does.
inline void initLogging() {
  const char* level = std::getenv("QUENDIX_FUZZ_LOG");
  if (level == nullptr || (level[0] != '1' && level[0] != '2')) return;
  const char* tmp = std::getenv("TMPDIR");
  Logger::instance().setLogDirectory(std::string(tmp && *tmp ? tmp : "/tmp") +
                                     "/quendix-fuzz-logs");
  Logger::instance().setLevel(level[0] - '0');
}

}  // namespace quendix::fuzz
