#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "foundation/StoreFile.h"
#include "platform/Clock.h"

namespace quendix {

// One past connection.
struct ConnectionRecord {
  std::string partnerId;     // never empty in a stored record
  std::string computerName;  // may be empty
  std::string direction;     // "incoming" or "outgoing"
  int32_t durationSec = 0;   // 0 until the connection ended
  std::string timestamp;     // UTC start "%Y-%m-%dT%H:%M:%SZ"; also the key of the record
  bool online = false;       // latest presence result; memory only
};

// "connections.json" (newest first, at most kMaxRecords) and the avatar cache beside it. A file
// that held records the load skipped or left past the cap is kept as "connections.json.bad"
// by the first save.
// Lives on the GUI thread as a member of the main window's UI.
class ConnectionHistory {
 public:
  static constexpr size_t kMaxRecords = 1000;  // bounds the file and each full rewrite

  // `clock` gives the current time for durations and must outlive the object.
  explicit ConnectionHistory(const platform::Clock& clock = platform::systemClock());
  ConnectionHistory(const ConnectionHistory&) = delete;
  ConnectionHistory& operator=(const ConnectionHistory&) = delete;

  std::string filePath() const { return file_.path(); }
  const std::string& dataDir() const { return file_.dir(); }

  // Writes `records`. Takes no lock: callers hold `mutex`. False when the old file was kept.
  bool save();
  static nlohmann::json recordToJson(const ConnectionRecord& record);

  // Each of these takes `mutex` for its whole run, saving included.
  void addRecord(ConnectionRecord record);
  void updateLastDuration(int32_t durationSec, const std::string& timestamp);
  void removePartnerRecords(const std::string& partnerId);

  // The avatar cache: "avatars/<partnerId>.b64", written only for IDs of
  // [A-Za-z0-9_-]{1,64} (other IDs are ignored, so a peer cannot steer the path). No lock.
  void saveAvatar(const std::string& partnerId, const std::string& avatarBase64);
  std::string loadCachedAvatar(const std::string& partnerId) const;

  // A copy of `records` taken under `mutex`: how a thread other than the GUI thread reads them.
  [[nodiscard]] std::vector<ConnectionRecord> snapshot() const;

  // Newest first. Changed only under `mutex`; the GUI thread may read it without the lock.
  std::vector<ConnectionRecord> records;
  mutable std::mutex mutex;

 private:
  void load();
  std::string avatarPath(const std::string& partnerId) const;

  const platform::Clock& clock_;
  StoreFile file_;
};

}  // namespace quendix
