/*
 * Checks how a machine gets one lasting identity, 64 lowercase hex digits in a file of its own.
 * loadOrCreateDeviceId() looks for the machine-wide file first, then for one left in an older
 * folder, and makes a new identity when neither serves; when the machine folder cannot be written
 * it uses the per-user one. The tests steer it by placing files below the temporary root or by
 * redirecting environment variables. The last test starts several processes at once, which must
 * all end up with the same value.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "foundation/DeviceIdentity.h"
#include "foundation/StoreTestEnv.h"

namespace quendix {
namespace {

class DeviceIdentityTest : public testing::StoreTestEnv {
 protected:
  testing::fs::path machineFile() const {
    return root_ / "machine" / "QuendixViewer" / "device_identity.bin";
  }
  testing::fs::path olderFile(const char* folder) const {
    return root_ / "config" / folder / "device_identity.bin";
  }
  // Form of a newly made identity; a stored one need not match it, as the row of Z shows.
  static bool isIdentity(const std::string& id) {
    return std::regex_match(id, std::regex("[0-9a-f]{64}"));
  }
  const std::string kOld = std::string(32, 'a') + std::string(32, 'b');
};

TEST_F(DeviceIdentityTest, MadeOnceThenStable) {
  EXPECT_EQ(deviceIdentityDir(), (root_ / "machine" / "QuendixViewer").string());
  std::string id = loadOrCreateDeviceId();
  EXPECT_TRUE(isIdentity(id)) << id;
  EXPECT_EQ(readFile(machineFile()), id);
  EXPECT_EQ(loadOrCreateDeviceId(), id);
  EXPECT_TRUE(logLines().empty());
}

TEST_F(DeviceIdentityTest, StoredFileRules) {
  struct Case {
    std::string stored;
    bool keptAsIs;
  } cases[] = {
      {std::string(64, 'Z'), true},  // 64 bytes count, whatever they are
      {"", false},
      {std::string(64, 'a') + "\n", false},
      {std::string(63, 'a'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    writeFile(machineFile(), c.stored);
    std::string id = loadOrCreateDeviceId();
    // Only the length of 64 bytes decides: 63, or 65 with a line feed, is replaced, and the new
    // value is written back.
    if (c.keptAsIs) {
      EXPECT_EQ(id, c.stored);
    } else {
      EXPECT_TRUE(isIdentity(id)) << id;
      EXPECT_EQ(readFile(machineFile()), id);
    }
  }
}

TEST_F(DeviceIdentityTest, TakesOverAnOlderIdentityOnce) {
  writeFile(olderFile("QuendixViewer"), kOld);
  EXPECT_EQ(loadOrCreateDeviceId(), kOld);
  EXPECT_EQ(readFile(machineFile()), kOld);
  EXPECT_EQ(readFile(olderFile("QuendixViewer")), kOld);  // left in place

  // Only the first older file that opens counts, even when it is no identity.
  testing::fs::remove(machineFile());
  // 65 bytes, so no identity. The file still ends the search, and the valid one in the second
  // folder is not reached until the first is removed.
  writeFile(olderFile("QuendixViewer"), kOld + "x");
  writeFile(olderFile("Quendix"), kOld);
  std::string id = loadOrCreateDeviceId();
  EXPECT_TRUE(isIdentity(id));
  EXPECT_NE(id, kOld);
  EXPECT_EQ(readFile(machineFile()), id);

  testing::fs::remove(machineFile());
  testing::fs::remove(olderFile("QuendixViewer"));
  EXPECT_EQ(loadOrCreateDeviceId(), kOld);  // the "Quendix" folder is the second place
}

TEST_F(DeviceIdentityTest, FallsBackToThePerUserFolder) {
  // A file where the machine folder would be: nothing can be made there (tests run as root,
  // so permissions alone would not stop the write).
  writeFile(root_ / "blocked", "x");
  setPath("QUENDIX_MACHINE_DATA_DIR", "blocked");
  std::string id = loadOrCreateDeviceId();
  EXPECT_TRUE(isIdentity(id));
  EXPECT_EQ(readFile(root_ / "data" / "QuendixViewer" / "device_identity.bin"), id);
  EXPECT_EQ(loadOrCreateDeviceId(), id);

  // Nowhere to write: a fresh identity each time, still well-formed.
  setPath("XDG_DATA_HOME", "blocked");
  std::string a = loadOrCreateDeviceId();
  std::string b = loadOrCreateDeviceId();
  EXPECT_TRUE(isIdentity(a));
  EXPECT_NE(a, b);
}

TEST_F(DeviceIdentityTest, ProcessesStartingTogetherAgree) {
  constexpr int kProcesses = 8;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round starts without the folder, so the children compete for making it as well as the
    // file.
    testing::fs::remove_all(root_ / "machine" / "QuendixViewer");
    int start[2];
    int results[2];
    ASSERT_EQ(::pipe(start), 0);
    ASSERT_EQ(::pipe(results), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kProcesses; ++i) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(start[1]);
        // End of file comes only when no process holds the write end, so each child closes its
        // inherited copy first.
        char go;
        (void)::read(start[0], &go, 1);  // returns when the parent closes the pipe
        std::string id = loadOrCreateDeviceId();
        // Keeps the count of bytes fixed: a shorter result is filled with ?, which isIdentity
        // rejects, instead of leaving the parent short of bytes.
        id.resize(64, '?');
        (void)::write(results[1], id.data(), id.size());  // 64 bytes: one atomic pipe write
        ::_exit(0);
      }
      children.push_back(pid);
    }
    ::close(start[0]);
    ::close(results[1]);
    ::close(start[1]);  // release every child at once
    std::set<std::string> ids;
    char buffer[64];
    for (int i = 0; i < kProcesses; ++i) {
      size_t got = 0;
      while (got < sizeof buffer) {
        ssize_t n = ::read(results[0], buffer + got, sizeof buffer - got);
        // With the parent's own write end closed, children that died early give 0 here, not an
        // endless wait.
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
      }
      ids.insert(std::string(buffer, sizeof buffer));
    }
    ::close(results[0]);
    for (pid_t pid : children) {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The set merges equal values, so size 1 means that all eight agree; the file must hold that
    // value too.
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(isIdentity(*ids.begin()));
    EXPECT_EQ(readFile(machineFile()), *ids.begin());
  }
}

}  // namespace
}  // namespace quendix
