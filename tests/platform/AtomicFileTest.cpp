#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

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

  // A temporary an older writer left under the fixed name is neither used nor removed.
  fs::create_directory(dir_ / "store.json.tmp");
  ASSERT_TRUE(writeFileAtomically(target.string(), "better", 0600));
  EXPECT_EQ(readAll(target), "better");
  EXPECT_TRUE(fs::is_directory(dir_ / "store.json.tmp"));  // not ours to delete
  fs::remove(dir_ / "store.json.tmp");

  // The rename fails (a non-empty folder in the way): the temporary file is removed.
  fs::path folder = dir_ / "busy";
  fs::create_directories(folder / "inside");
  EXPECT_FALSE(writeFileAtomically(folder.string(), "bad", 0600));
  EXPECT_TRUE(fs::is_directory(folder / "inside"));

  // A missing folder.
  EXPECT_FALSE(writeFileAtomically((dir_ / "missing" / "x").string(), "bad", 0600));
  // Only the target and the folder are left: no temporary files of any call.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  EXPECT_EQ(readAll(target), "better");
}

// Two writers of one store at once (two services saving the same settings, say): each write
// succeeds and a reader only ever sees one whole version, never a mix or a truncated file.
TEST_F(AtomicFileTest, ConcurrentWritersOfOnePathNeverClobberEachOther) {
  const fs::path target = dir_ / "shared.json";
  const std::string versions[2] = {std::string(256 * 1024, 'a'), std::string(192 * 1024, 'b')};
  ASSERT_TRUE(writeFileAtomically(target.string(), versions[0], 0600));
  constexpr int kWrites = 60;
  std::atomic<int> failed{0}, torn{0};
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    while (writing) {
      const std::string seen = readAll(target);
      torn += seen != versions[0] && seen != versions[1];
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kWrites; ++i) {
        failed += !writeFileAtomically(target.string(), versions[w], 0600);
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing = false;
  reader.join();
  EXPECT_EQ(failed.load(), 0) << "a writer's temporary was taken by the other";
  EXPECT_EQ(torn.load(), 0) << "a reader saw a mixed or cut file";
  const std::string last = readAll(target);
  EXPECT_TRUE(last == versions[0] || last == versions[1]);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
      << "temporary files were left";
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

// A writer killed mid-write leaves its temporary beside the store; the next process that writes
// the store removes it, whoever the writer is (the stores need no clean-up of their own). A live
// writer's temporary and names that are not temporaries of this path stay.
TEST_F(AtomicFileTest, TheFirstWriteRemovesTemporariesKilledWritersLeft) {
  const fs::path target = dir_ / "journal.json";
  // A writer that ended mid-write: a child process that made its temporary and exited.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ofstream(target.string() + ".tmp." + std::to_string(::getpid()) + ".0") << "half";
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const fs::path stale = target.string() + ".tmp." + std::to_string(child) + ".0";
  ASSERT_TRUE(fs::exists(stale));
  const fs::path live = target.string() + ".tmp." + std::to_string(::getpid()) + ".999";
  const fs::path other = dir_ / "journal.json.tmp.notes";
  std::ofstream(live) << "being written";
  std::ofstream(other) << "not ours";

  ASSERT_TRUE(writeFileAtomically(target.string(), "whole", 0600));
  EXPECT_FALSE(fs::exists(stale)) << "the killed writer's temporary stayed";
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(readAll(target), "whole");
}

}  // namespace
}  // namespace quendix::platform
