#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TempDir.h"
#include "platform/AtomicFile.h"

namespace quendix::platform {
namespace {

namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

unsigned modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    dir_ = temp_.path();
  }
  quendix::test::TempDir temp_{"qx-atomic"};
  fs::path dir_;
};

TEST_F(AtomicFileTest, WritesReplacesWithExactModeAndLeavesNoTemporary) {
  fs::path target = dir_ / "store.json";
  ::umask(0077);
  ASSERT_TRUE(writeFileAtomically(target.string(), "first", 0600));
  ASSERT_TRUE(writeFileAtomically(target.string(), std::string("sec\0ond", 7), 0644));
  EXPECT_EQ(readAll(target), std::string("sec\0ond", 7));
  // The mode is exact whatever the umask says.
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "store.json.tmp"));
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheTarget) {
  fs::path target = dir_ / "store.json";
  ASSERT_TRUE(writeFileAtomically(target.string(), "good", 0600));

  // The temporary name is taken by a folder: nothing can be written.
  fs::create_directory(dir_ / "store.json.tmp");
  EXPECT_FALSE(writeFileAtomically(target.string(), "bad", 0600));
  EXPECT_EQ(readAll(target), "good");
  EXPECT_TRUE(fs::is_directory(dir_ / "store.json.tmp"));  // not ours to delete
  fs::remove(dir_ / "store.json.tmp");

  // A symbolic link as temporary name is not followed.
  fs::create_symlink(dir_ / "elsewhere", dir_ / "store.json.tmp");
  EXPECT_FALSE(writeFileAtomically(target.string(), "bad", 0600));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_EQ(readAll(target), "good");
  fs::remove(dir_ / "store.json.tmp");

  // The rename fails (a non-empty folder in the way): the temporary file is removed.
  fs::path folder = dir_ / "busy";
  fs::create_directories(folder / "inside");
  EXPECT_FALSE(writeFileAtomically(folder.string(), "bad", 0600));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));
  EXPECT_FALSE(fs::exists(dir_ / "busy.tmp"));

  // A missing folder.
  EXPECT_FALSE(writeFileAtomically((dir_ / "missing" / "x").string(), "bad", 0600));
}

TEST_F(AtomicFileTest, CreateExclusivelyNeverReplaces) {
  fs::path target = dir_ / "id.bin";
  EXPECT_EQ(createFileExclusively(target.string(), "winner", 0644), CreateResult::kCreated);
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(createFileExclusively(target.string(), "loser", 0644), CreateResult::kAlreadyExists);
  EXPECT_EQ(readAll(target), "winner");
  EXPECT_EQ(createFileExclusively((dir_ / "missing" / "x").string(), "x", 0600),
            CreateResult::kFailed);
  // Only the target is left: no temporary files of either call.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace quendix::platform
