#pragma once

#include <string>

namespace quendix::platform {

// The process's file-creation mask (read without changing it where the kernel tells it).
[[nodiscard]] unsigned fileCreationMask();

// Gives a file this program wrote privately (0600) the mode an ordinary new file of the user's
// gets: 0666 less the creation mask. Only a regular file of this user's is changed, opened
// without following a link or blocking on a FIFO. False when nothing was changed.
[[nodiscard]] bool giveOrdinaryFileMode(const std::string& path);

}  // namespace quendix::platform
