/*
 * Checks the per-user folder lookup, private folder creation and path joining. Each test gets a
 * fresh folder as HOME with both XDG variables unset, so that expected defaults can be spelled out
 * from root_.
 */
#include "platform/Paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

namespace quendix::platform {
namespace {

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the folders of parallel runs and of other tests apart.
    root_ = std::filesystem::temp_directory_path() /
            ("quendix-paths-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(root_);
    ::setenv("HOME", root_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_STATE_HOME");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(PathsTest, XdgFoldersFollowTheEnvironment) {
  EXPECT_EQ(userConfigDirectory(), root_.string() + "/.config");
  EXPECT_EQ(userStateDirectory(), root_.string() + "/.local/state");
  ::setenv("XDG_CONFIG_HOME", "/elsewhere/config", 1);
  EXPECT_EQ(userConfigDirectory(), "/elsewhere/config");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);  // XDG: relative values are ignored
  EXPECT_EQ(userConfigDirectory(), root_.string() + "/.config");
}

TEST_F(PathsTest, MakeDirectoriesCreatesParentsPrivately) {
  const std::string deep = root_.string() + "/a/b/c";
  ASSERT_TRUE(makeDirectories(deep));
  EXPECT_TRUE(isWritableDirectory(deep));
  struct stat st {};
  ASSERT_EQ(::stat(deep.c_str(), &st), 0);
  // The mask drops the file type bits; 0700 leaves group and others without access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder counts as success, so callers need not check first.
  EXPECT_TRUE(makeDirectories(deep));  // already there
}

TEST_F(PathsTest, JoinAndExecutableFolder) {
  EXPECT_EQ(joinPath("a", "b"), "a/b");
  EXPECT_EQ(joinPath("a/", "b"), "a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_TRUE(std::filesystem::is_directory(exeDirectory()));
  EXPECT_NE(exeDirectory().back(), '/');
}

}  // namespace
}  // namespace quendix::platform
