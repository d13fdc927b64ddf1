#pragma once
// A program put where a test wants it, so that what it keeps beside itself (its "logs" folder)
// is the test's alone: a hard link, or a copy where the folders lie on different file systems.
#include <filesystem>
#include <system_error>

namespace quendix::test {

// Puts `program` at `target` (its folder made); an existing `target` is kept as it is.
inline std::error_code linkProgram(const std::filesystem::path& program,
                                   const std::filesystem::path& target) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::create_directories(target.parent_path(), error);
  if (fs::exists(target, error)) return {};
  fs::create_hard_link(program, target, error);
  if (!error) return {};
  error.clear();
  fs::copy_file(program, target, error);
  return error;
}

}  // namespace quendix::test
