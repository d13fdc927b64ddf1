/*
 * Hands out random tokens for outgoing datagrams and matches each echoed token to its send record
 * at most once. issue() draws a token from a batch and stores it in a ring; take() finds it there
 * and frees the entry. Both hold mutex_, which guards ring, batch and log flag alike.
 */
#include "host_send/EchoStamps.h"

#include "foundation/Logger.h"
#include "platform/SecureRandom.h"

namespace quendix::host {
namespace {

constexpr uint64_t kTokenMask = 0x7FFF'FFFF'FFFF'FFFFull;

}  // namespace

std::optional<uint64_t> EchoStamps::draw() {
  for (;;) {
    if (left_ == 0) {
      if (!platform::secureRandom(batch_.data(), sizeof batch_)) {
        if (!noSourceLogged_) {
          noSourceLogged_ = true;
          QLOG(1, "FEC", "ECHO-STAMP no strong random source: video goes without echo stamps");
        }
        return std::nullopt;
      }
      left_ = kBatch;
    }
    const uint64_t token = batch_[--left_] & kTokenMask;
    batch_[left_] = 0;  // a used token leaves no copy behind
    if (token != 0) return token;
  }
}

std::optional<uint64_t> EchoStamps::issue(int64_t wallMs, bool repair) {
  std::lock_guard lock(mutex_);
  const std::optional<uint64_t> token = draw();
  if (!token) return std::nullopt;
  // Once the ring has wrapped, this overwrites the oldest entry, taken or not.
  ring_[next_] = {*token, {wallMs, repair}};
  next_ = (next_ + 1) % kKept;
  return token;
}

std::optional<EchoStamps::Sent> EchoStamps::take(uint64_t token) {
  if (token == 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  for (Entry& e : ring_) {
    if (e.token != token) continue;
    e.token = 0;
    return e.sent;
  }
  return std::nullopt;
}

}  // namespace quendix::host
