#pragma once
// A temporary folder of a test's own, removed with its contents at the end of its scope.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace quendix::test {

class TempDir {
 public:
  // Made under the system's temporary folder as "<prefix>-XXXXXX"; path() is empty when it
  // could not be made.
  explicit TempDir(std::string_view prefix = "qx-test") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    // A test that took the folder's own rights away still leaves nothing behind.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const {
    return std::filesystem::path(path_) / name;
  }

 private:
  std::string path_;
};

}  // namespace quendix::test
