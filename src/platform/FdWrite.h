#pragma once

#include <cstddef>
#include <string_view>

namespace quendix::platform {

// Writes all of `bytes` to the descriptor, going on after short writes and EINTR. False on any
// other error (errno tells which) or when nothing more can be written. No allocation, no lock:
// the crash handler calls it from a signal handler.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes) noexcept;

}  // namespace quendix::platform
