#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

namespace quendix::signal {

// Members (sessions, requests, claims) counted by their network and the wider network it lies
// in. When a place must be freed, the oldest member of the most crowded wider network gives
// way: many networks crowding one table each hold few places, and a newcomer from a network
// with fewer members than the most crowded one always finds room.
class Crowding {
 public:
  void add(const std::string& id, const std::string& network, const std::string& wide) {
    remove(id);
    const uint64_t order = next_++;
    members_[id] = Member{network, wide, order};
    ++byNetwork_[network];
    auto& inWide = byWide_[wide];
    if (!inWide.empty()) crowds_.erase(crowdOf(inWide, wide));
    inWide.emplace(order, id);
    crowds_.insert(crowdOf(inWide, wide));
    byAge_.emplace(order, id);
  }
  void remove(const std::string& id) {
    auto it = members_.find(id);
    if (it == members_.end()) return;
    const Member& member = it->second;
    if (auto n = byNetwork_.find(member.network); n != byNetwork_.end() && --n->second == 0) {
      byNetwork_.erase(n);
    }
    auto& inWide = byWide_[member.wide];
    crowds_.erase(crowdOf(inWide, member.wide));
    inWide.erase({member.order, id});
    if (inWide.empty()) {
      byWide_.erase(member.wide);
    } else {
      crowds_.insert(crowdOf(inWide, member.wide));
    }
    byAge_.erase({member.order, id});
    members_.erase(it);
  }
  bool contains(const std::string& id) const { return members_.count(id) != 0; }
  size_t size() const { return members_.size(); }
  size_t inNetwork(const std::string& network) const {
    auto it = byNetwork_.find(network);
    return it == byNetwork_.end() ? 0 : it->second;
  }
  size_t inWide(const std::string& wide) const {
    auto it = byWide_.find(wide);
    return it == byWide_.end() ? 0 : it->second.size();
  }
  // The oldest member, when there is one.
  std::optional<std::string> oldest() const {
    if (byAge_.empty()) return std::nullopt;
    return byAge_.begin()->second;
  }
  // The member that gives way to a newcomer whose wider network holds `newcomers` members: the
  // oldest of the most crowded wider network, when that one holds more, passing over members
  // `keep` names. Nothing when none may go.
  std::optional<std::string> giveWay(
      size_t newcomers, const std::function<bool(const std::string&)>& keep = {}) const {
    for (auto crowd = crowds_.rbegin(); crowd != crowds_.rend(); ++crowd) {
      if (std::get<0>(*crowd) <= newcomers) return std::nullopt;
      for (const auto& [order, id] : byWide_.at(std::get<2>(*crowd))) {
        if (!keep || !keep(id)) return id;
      }
    }
    return std::nullopt;
  }

 private:
  struct Member {
    std::string network;
    std::string wide;
    uint64_t order = 0;
  };
  std::map<std::string, Member> members_;
  std::map<std::string, size_t> byNetwork_;
  std::map<std::string, std::set<std::pair<uint64_t, std::string>>> byWide_;  // oldest first
  using Members = std::set<std::pair<uint64_t, std::string>>;
  // (members, age of the oldest, wider network): the last is the most crowded and, of equals,
  // the one whose oldest member came first.
  using Crowd = std::tuple<size_t, uint64_t, std::string>;
  static Crowd crowdOf(const Members& members, const std::string& wide) {
    return {members.size(), UINT64_MAX - members.begin()->first, wide};
  }
  std::set<Crowd> crowds_;
  std::set<std::pair<uint64_t, std::string>> byAge_;
  uint64_t next_ = 0;
};

}  // namespace quendix::signal
