#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Writing files so that a crash, a full disk or a second process never leaves a half-written
// file in place of a good one.
namespace quendix::platform {

// Writes `bytes` to a new temporary file beside `path` ("<path>.tmp.<pid>.<n>", created with
// `mode`), checks every write, flushes it to disk and renames it over `path`. On any failure the
// temporary file is deleted and `path` keeps its old content. The first write of a path in a
// process first removes the temporaries that writers killed mid-write left beside it
// (removeStaleTemporaries). Blocks on disk I/O; any thread; writers of the same path (threads
// or processes) never touch each other's temporary, and the last rename wins with a whole file.
[[nodiscard]] bool writeFileAtomically(const std::string& path, std::string_view bytes,
                                       unsigned mode = 0600);

// Removes the temporaries of `path` that a writer killed mid-write left behind: regular files
// of this user named "<path>.tmp.<pid>.<n>" whose process has ended. A running writer's
// temporary (this process's own, or one of another live process) stays, as does any other
// name. Returns how many went. Blocks on disk I/O; any thread.
size_t removeStaleTemporaries(const std::string& path);

enum class CreateResult {
  kCreated,        // `path` now holds exactly the given bytes
  kAlreadyExists,  // another writer (or an earlier run) got there first; its file is untouched
  kFailed,         // nothing was created (folder missing or not writable, disk full)
};

// Creates `path` holding `bytes` only when no file of that name exists, atomically: a reader
// never sees it partly written and, of two processes racing, exactly one creates it.
[[nodiscard]] CreateResult createFileExclusively(const std::string& path, std::string_view bytes,
                                                 unsigned mode = 0600);

}  // namespace quendix::platform
