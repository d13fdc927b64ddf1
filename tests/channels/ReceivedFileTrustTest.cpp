// A run that ends (a signal, a crash) while received files wait for the user must not cost the
// user a complete file: the next run keeps it under its name and removes only what never
// finished arriving.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TempDir.h"
#include "channels/ReceivedFile.h"

namespace quendix::channels {
namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// A child process receives `contents`, marks it complete under `name` when given, and ends
// without running a destructor: what a signal or a crash leaves.
void leaveBehind(const fs::path& folder, const std::string& contents,
                 const std::optional<std::string>& name) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = ReceivedFile::create(folder.string());
    const bool ok =
        file &&
        file->append({reinterpret_cast<const uint8_t*>(contents.data()), contents.size()}) &&
        (!name || file->markComplete(*name));
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void ageAll(const fs::path& folder) {
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
  for (const auto& entry : fs::directory_iterator(folder)) fs::last_write_time(entry.path(), old);
}

TEST(ReceivedFileTrust, CompleteLeftoversAreKeptUnderTheirNamesAndOnlyIncompleteOnesGo) {
  // A whole component, but longer than the mark leaves room for.
  const std::string longStem(240, 'n');
  struct Case {
    const char* what;
    std::optional<std::string> name;  // marked complete under it; none: still arriving
    std::string contents;
    std::optional<std::string> keptAs;  // none: removed
  };
  const std::vector<Case> cases = {
      // "report.pdf" exists; which of the two takes " (1)" is the folder's order.
      {"complete", "report.pdf", "a report", "report (1).pdf"},
      {"complete, same name again", "report.pdf", "a report", "report (2).pdf"},
      {"complete, fresh name", "photo.jpg", "jpeg bytes", "photo.jpg"},
      {"incomplete", std::nullopt, "half a fi", std::nullopt},
      {"a path, not a name", "../../outside/evil.sh", "script", "evil.sh"},
      {"control characters", "a\nb\tc.txt", "text", "a_b_c.txt"},
      {"looks like our temporary", ".qx-received-ABCDEF", "data", "_.qx-received-ABCDEF"},
      {"no name", "", "unnamed", "file"},
      {"too long", longStem + ".txt", "long", std::nullopt},  // checked below
  };
  quendix::test::TempDir dir;
  const fs::path folder = dir / "received";
  std::string error;
  auto live = ReceivedFile::create(folder.string(), &error);  // makes the folder
  ASSERT_TRUE(live) << error;
  std::ofstream(folder / "report.pdf") << "the user's own";
  for (const Case& c : cases) leaveBehind(folder, c.contents, c.name);
  // A live file just marked complete is its owner's: neither renamed nor removed.
  ASSERT_TRUE(live->markComplete("live.bin"));
  const std::string livePath = live->path();
  ASSERT_TRUE(fs::exists(livePath));
  ageAll(folder);

  std::vector<std::string> kept;
  EXPECT_EQ(ReceivedFile::removeAbandoned(folder.string(), 60, &kept), 1u);
  EXPECT_EQ(kept.size(), cases.size() - 1);
  for (const std::string& path : kept) {
    EXPECT_EQ(fs::path(path).parent_path(), folder) << path;
  }
  EXPECT_EQ(readFile(folder / "report.pdf"), "the user's own");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.keptAs) continue;
    EXPECT_EQ(readFile(folder / *c.keptAs), c.contents);
    EXPECT_NE(std::find(kept.begin(), kept.end(), (folder / *c.keptAs).string()), kept.end());
  }
  // The long name is cut to fit beside the mark, its extension kept.
  bool longKept = false;
  for (const std::string& name : namesIn(folder)) {
    if (name.size() > 200 && name.rfind("nnnn", 0) == 0) {
      longKept = name.size() <= 255 && name.ends_with(".txt") && readFile(folder / name) == "long";
    }
  }
  EXPECT_TRUE(longKept);
  // Everything else is the live file and the files kept: nothing incomplete is left.
  EXPECT_EQ(namesIn(folder).size(), 1 + 1 + kept.size());
  EXPECT_TRUE(fs::exists(livePath));

  // The marked file still saves and still goes with its owner.
  EXPECT_TRUE(live->moveTo((dir / "saved.bin").string(), false));
  EXPECT_FALSE(fs::exists(livePath));
  auto dropped = ReceivedFile::create(folder.string());
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(dropped->markComplete("dropped.bin"));
  const std::string droppedPath = dropped->path();
  dropped.reset();
  EXPECT_FALSE(fs::exists(droppedPath));
  EXPECT_FALSE(fs::exists(folder / "dropped.bin"));
}

}  // namespace
}  // namespace quendix::channels
