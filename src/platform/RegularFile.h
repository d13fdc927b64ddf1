#pragma once

#include <cstddef>
#include <string>

namespace quendix::platform {

enum class RegularFileRead { kRead, kMissing, kNotRegular, kTooLong, kFailed };
// Reads a small file that this program wrote, without following a symbolic link and without
// blocking on a FIFO or device planted in its place: anything but a regular file of at most
// `maxBytes` is refused (kNotRegular, kTooLong). `text` holds the content on kRead.
[[nodiscard]] RegularFileRead readRegularFile(const std::string& path, size_t maxBytes,
                                              std::string& text);

}  // namespace quendix::platform
