/*
 * Models a two-step mode change: stage() checks a size against the output's modes and remembers
 * it, and commit() writes the remembered sizes into outputs, where the next enumerate() shows
 * them. There is no lock, so calls from several threads need outside ordering.
 */
#pragma once
// Display outputs in memory: stages and commits are counted, a commit changes the sizes.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/DisplayModes.h"

namespace quendix::platform {

class FakeDisplayModes : public DisplayModes {
 public:
  std::vector<DisplayOutput> outputs;
  std::vector<std::string> rejectStage;  // outputs whose stage fails with kBadMode
  bool failCommit = false;               // the commit applies nothing and answers false
  int enumerateCalls = 0;
  int stageCalls = 0;
  int commitCalls = 0;
  std::vector<std::pair<std::string, DisplayModeSize>> committed;  // every applied change

  std::vector<DisplayOutput> enumerate() override {
    ++enumerateCalls;
    return outputs;
  }

  int32_t stage(const std::string& output, uint32_t width, uint32_t height) override {
    ++stageCalls;
    // Checked before the lookup, so a name listed here gives kBadMode even when no such output
    // exists.
    for (const auto& name : rejectStage) {
      if (name == output) return kBadMode;
    }
    const DisplayOutput* found = find(output);
    if (!found) return kNoSuchOutput;
    for (const auto& m : found->modes) {
      if (m.width == width && m.height == height) {
        // Staging an output again replaces its earlier size; a refused stage leaves the earlier
        // one in place.
        staged_[output] = {width, height};
        return kOk;
      }
    }
    return kBadMode;
  }

  bool commit() override {
    ++commitCalls;
    // Emptied before the failure check, so a failed commit also drops the staged sizes and they
    // must be staged again.
    auto staged = std::exchange(staged_, {});
    if (failCommit) return false;
    for (const auto& [name, size] : staged) {
      for (auto& o : outputs) {
        if (o.name != name) continue;
        o.width = size.width;
        o.height = size.height;
        committed.emplace_back(name, size);
      }
    }
    return true;
  }

  DisplayOutput* find(const std::string& name) {
    for (auto& o : outputs) {
      if (o.name == name) return &o;
    }
    return nullptr;
  }

 private:
  std::map<std::string, DisplayModeSize> staged_;
};

}  // namespace quendix::platform
