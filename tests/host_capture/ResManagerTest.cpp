// The resolution manager over in-memory display outputs: restore records, aggregates and the
// viewer match.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "foundation/Logger.h"
#include "host_capture/ResManager.h"
#include "platform/fake/FakeDisplayModes.h"

namespace quendix::host {
namespace {

using platform::DisplayOutput;
using platform::FakeDisplayModes;

// Each output offers the same mode list, which has no 1366 x 768, so a viewer of that size needs a
// fallback. `x` and `y` place the output on the desktop; tests pass them to `applyMatch` to pick a
// display.
DisplayOutput output(const std::string& name, uint32_t w, uint32_t h, int32_t x, int32_t y) {
  DisplayOutput o;
  o.name = name;
  o.width = w;
  o.height = h;
  o.x = x;
  o.y = y;
  o.modes = {{1920, 1080}, {1600, 900}, {1280, 1024}, {1280, 720}, {1024, 768}};
  return o;
}

// Two outputs side by side at 1920 x 1080.
struct Rig {
  Rig() {
    auto modes = std::make_unique<FakeDisplayModes>();
    // The raw pointer is taken before the move, since `modes` is empty afterwards. It lets a test
    // inspect and change the fake behind the manager's back, and must not be used once the manager
    // is gone.
    fake = modes.get();
    fake->outputs = {output("DP-1", 1920, 1080, 0, 0), output("HDMI-1", 1920, 1080, 1920, 0)};
    manager = std::make_unique<ResManager>(std::move(modes));
  }
  FakeDisplayModes* fake;
  std::unique_ptr<ResManager> manager;
};

// Deriving from `Rig` gives each test its own manager and fake. `Rig` stays a plain struct so that
// `ApplyTable` can also build one per row.
class ResManagerTest : public ::testing::Test, public Rig {};

TEST_F(ResManagerTest, EmptyRecordTouchesNothing) {
  const ResolutionResult r = manager->restoreAll();
  EXPECT_TRUE(r.entries.empty());
  // An empty restore is answered before anything is combined: `computeAggregate(true)` on no
  // entries gives "failed", as the `Aggregates` table shows, while here the answer is
  // "already-matching" with all flags false.
  EXPECT_EQ(r.aggregate, "already-matching");
  EXPECT_FALSE(r.allOk || r.anyOk || r.partialApply || r.anyChanged || r.partialRestore);
  EXPECT_EQ(fake->enumerateCalls + fake->stageCalls + fake->commitCalls, 0);
}

TEST_F(ResManagerTest, MatchThenRestore) {
  // The first four arguments are the rectangle the output shows now, and x = 1920 selects HDMI-1.
  // For 1366 x 768 the modes that fit both ways are 1280 x 720 (921,600 pixels) and 1024 x 768
  // (786,432), so the larger area wins.
  const ResolutionResult applied = manager->applyMatch(1920, 0, 1920, 1080, 1366, 768);
  ASSERT_EQ(applied.entries.size(), 1u);
  EXPECT_EQ(applied.aggregate, "applied");
  EXPECT_EQ(applied.entries[0].name, "HDMI-1");
  EXPECT_EQ(applied.entries[0].finalWidth, 1280u);
  EXPECT_EQ(applied.entries[0].finalHeight, 720u);
  EXPECT_EQ(fake->find("HDMI-1")->width, 1280u);
  EXPECT_EQ(manager->changedCount(), 1u);

  // A second change keeps the size from before the first.
  EXPECT_EQ(manager->applyMatch(1920, 0, 1280, 720, 1600, 900).aggregate, "applied");
  // The count is of displays with a record, not of changes, so a second change to HDMI-1 leaves it
  // at 1.
  EXPECT_EQ(manager->changedCount(), 1u);

  const int commits = fake->commitCalls;
  const ResolutionResult restored = manager->restoreAll();
  ASSERT_EQ(restored.entries.size(), 1u);
  EXPECT_EQ(restored.aggregate, "restored");
  EXPECT_EQ(restored.entries[0].status, "restored");
  EXPECT_TRUE(restored.entries[0].changed);
  // 1920 and not 1280 shows that the second `applyMatch` did not overwrite the recorded size.
  EXPECT_EQ(restored.entries[0].finalWidth, 1920u);
  EXPECT_EQ(fake->find("HDMI-1")->width, 1920u);
  EXPECT_EQ(fake->commitCalls, commits + 1);
  EXPECT_EQ(manager->changedCount(), 0u);
  EXPECT_EQ(manager->restoreAll().aggregate, "already-matching");
}

TEST_F(ResManagerTest, RestoreOutcomes) {
  // Both displays need a record before one is unplugged, otherwise the restore would have no
  // second entry to fail on.
  ASSERT_EQ(manager->applyMatch(0, 0, 1920, 1080, 1280, 720).aggregate, "applied");
  ASSERT_EQ(manager->applyMatch(1920, 0, 1920, 1080, 1024, 768).aggregate, "applied");

  {  // one unplugged: partial restore, one commit
    // Index 1 is HDMI-1. Its record in the manager outlives the output, so the restore still
    // reports an entry for it.
    fake->outputs.erase(fake->outputs.begin() + 1);
    const int commits = fake->commitCalls;
    const ResolutionResult r = manager->restoreAll();
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].name, "DP-1");
    EXPECT_EQ(r.entries[0].status, "restored");
    EXPECT_EQ(r.entries[1].name, "HDMI-1");
    EXPECT_EQ(r.entries[1].status, "failed");
    EXPECT_EQ(r.entries[1].detail, "display no longer attached");
    EXPECT_EQ(r.aggregate, "partial-restore");
    EXPECT_TRUE(r.partialRestore);
    EXPECT_EQ(fake->commitCalls, commits + 1);
    EXPECT_EQ(manager->changedCount(), 0u);  // forgotten whatever the outcome
  }

  // Every staging rejected: all failed, no commit.
  fake->outputs = {output("DP-1", 1920, 1080, 0, 0), output("HDMI-1", 1920, 1080, 1920, 0)};
  ASSERT_EQ(manager->applyMatch(0, 0, 1920, 1080, 1280, 720).aggregate, "applied");
  ASSERT_EQ(manager->applyMatch(1920, 0, 1920, 1080, 1280, 720).aggregate, "applied");
  // Rejection is switched on after both applies, which need staging to work in order to leave
  // records behind.
  fake->rejectStage = {"DP-1", "HDMI-1"};
  int commits = fake->commitCalls;
  ResolutionResult r = manager->restoreAll();
  EXPECT_EQ(r.aggregate, "failed");
  EXPECT_EQ(r.entries[0].detail, "ChangeDisplaySettingsEx returned failure");
  // With nothing staged there is nothing to commit, so the counter must stay where it was.
  EXPECT_EQ(fake->commitCalls, commits);

  // Already back at the recorded size: restored, not changed.
  fake->rejectStage.clear();
  // The failed restore left DP-1 at 1280 x 720 and dropped its record. The rectangle is therefore
  // 1280 x 720, and that becomes the size recorded now.
  ASSERT_EQ(manager->applyMatch(0, 0, 1280, 720, 1024, 768).aggregate, "applied");
  // Writing to the fake directly stands for a size change made outside the manager, back to the
  // recorded 1280 x 720.
  fake->find("DP-1")->width = 1280;
  fake->find("DP-1")->height = 720;
  r = manager->restoreAll();
  EXPECT_EQ(r.aggregate, "restored");
  EXPECT_FALSE(r.entries[0].changed);
  EXPECT_FALSE(r.anyChanged);

  // A refused commit is reported, not taken for a restore.
  ASSERT_EQ(manager->applyMatch(0, 0, 1280, 720, 1024, 768).aggregate, "applied");
  // Set after the apply, which has to commit successfully for a record to exist.
  fake->failCommit = true;
  r = manager->restoreAll();
  EXPECT_EQ(r.aggregate, "failed");
}

TEST_F(ResManagerTest, ApplyTable) {
  struct Row {
    const char* name;
    uint32_t reqW, reqH;
    const char* aggregate;
    uint32_t finalW, finalH;
    const char* error;
    // Expected staging calls. A row with 0 ends without touching the display, and the loop also
    // derives the expected `changedCount` from this value.
    int stages;
  };
  const std::vector<Row> rows = {
      {"exact size", 1600, 900, "applied", 1600, 900, "", 1},
      {"largest that fits", 1366, 768, "applied", 1280, 720, "", 1},
      {"largest by area", 1300, 1100, "applied", 1280, 1024, "", 1},
      {"none fits", 800, 600, "unsupported", 1920, 1080, "no suitable mode", 0},
      {"same size", 1920, 1080, "already-matching", 1920, 1080, "", 0},
      {"bigger than every mode", 4000, 3000, "already-matching", 1920, 1080, "", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig per row keeps call counts, records and the current size from leaking into the next
    // row.
    Rig fresh;
    // 1280 x 720 comes before 1280 x 1024 here, so taking the first fit would fail the 1300 x 1100
    // row: both fit, and 1,310,720 pixels beat 921,600. For 4000 x 3000 the largest mode is the
    // current one, hence no staging.
    fresh.fake->outputs[0].modes = {{1920, 1080}, {1280, 720}, {1600, 900}, {1280, 1024}};
    const ResolutionResult r = fresh.manager->applyMatch(0, 0, 1920, 1080, row.reqW, row.reqH);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.aggregate, row.aggregate);
    EXPECT_EQ(r.entries[0].finalWidth, row.finalW);
    EXPECT_EQ(r.entries[0].finalHeight, row.finalH);
    EXPECT_EQ(r.firstError(), row.error);
    EXPECT_EQ(fresh.fake->stageCalls, row.stages);
    EXPECT_EQ(fresh.manager->changedCount(), row.stages == 1 ? 1u : 0u);
  }
  // No output shows that rectangle.
  EXPECT_EQ(manager->applyMatch(5, 5, 1920, 1080, 1280, 720).aggregate, "failed");
  // The display server refuses: failure, not "applied".
  fake->failCommit = true;
  const ResolutionResult refused = manager->applyMatch(0, 0, 1920, 1080, 1280, 720);
  // One failed entry gives "unsupported" on apply, whereas the unknown rectangle above gives
  // "failed".
  EXPECT_EQ(refused.aggregate, "unsupported");
  EXPECT_EQ(refused.firstError(), "ChangeDisplaySettingsEx returned failure");
}

TEST(ResolutionResultTest, Aggregates) {
  auto entry = [](bool ok, bool changed) {
    ResolutionEntry e;
    e.ok = ok;
    e.changed = changed;
    return e;
  };
  struct Row {
    std::vector<ResolutionEntry> entries;
    bool restore;
    const char* aggregate;
  };
  // The `restore` flag changes the word for the same entries: one that is ok but unchanged is
  // "already-matching" on apply and "restored" on restore, and a lone failure is "unsupported" or
  // "failed".
  const std::vector<Row> rows = {
      {{}, false, "failed"},
      {{}, true, "failed"},
      {{entry(true, false), entry(true, false)}, false, "already-matching"},
      {{entry(true, true), entry(true, false)}, false, "applied"},
      {{entry(true, true), entry(false, false)}, false, "partial-apply"},
      {{entry(false, false)}, false, "unsupported"},
      {{entry(true, false)}, true, "restored"},
      {{entry(true, true), entry(false, false)}, true, "partial-restore"},
      {{entry(false, false)}, true, "failed"},
  };
  for (const auto& row : rows) {
    ResolutionResult r;
    r.entries = row.entries;
    r.computeAggregate(row.restore);
    // Rows have no name, so the entry count and the flag are printed to find the failing one.
    EXPECT_EQ(r.aggregate, row.aggregate) << row.entries.size() << " restore=" << row.restore;
  }
}

}  // namespace
}  // namespace quendix::host
