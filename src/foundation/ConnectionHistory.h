#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <utility>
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
  // The record's members this version does not read (another version's), as the text of one
  // JSON object or "": written back unchanged, so a save never deletes them.
  std::string otherMembers = {};
};

// "connections.json" (newest first, at most kMaxRecords) and the avatar cache beside it. A file
// that held records the load skipped or left past the cap is kept as "connections.json.bad"
// by the first save.
// Lives on the GUI thread as a member of the main window's UI; any thread may use it.
class ConnectionHistory {
 public:
  static constexpr size_t kMaxRecords = 1000;  // bounds the file and each full rewrite

  // `clock` gives the current time for durations and must outlive the object.
  explicit ConnectionHistory(const platform::Clock& clock = platform::systemClock());
  ConnectionHistory(const ConnectionHistory&) = delete;
  ConnectionHistory& operator=(const ConnectionHistory&) = delete;

  std::string filePath() const { return file_.path(); }
  const std::string& dataDir() const { return file_.dir(); }

  // Writes the records as they stand. Takes the lock. False when the old file was kept.
  bool save();
  static nlohmann::json recordToJson(const ConnectionRecord& record);

  // A copy of the records, newest first, taken under the lock: the only way to read them, so
  // that no reader holds a reference into the list while another thread changes it.
  [[nodiscard]] std::vector<ConnectionRecord> snapshot() const;
  // Whether a record of `partnerId` in `direction` started at `timestamp` is listed.
  [[nodiscard]] bool hasRecord(const std::string& partnerId, const std::string& direction,
                               const std::string& timestamp) const;

  // Each of these takes the lock for its whole run, saving included.
  void addRecord(ConnectionRecord record);
  void updateLastDuration(int32_t durationSec, const std::string& timestamp);
  // Names every record of `partnerId` in `direction` `computerName`; saves when one changed.
  void setComputerName(const std::string& partnerId, const std::string& direction,
                       const std::string& computerName);
  void removePartnerRecords(const std::string& partnerId);
  // Replaces the whole list with `records` as they are (newest first, cut to kMaxRecords) and
  // saves it: for restoring a list as a whole.
  void replaceRecords(std::vector<ConnectionRecord> records);
  void clear();
  // Marks every record of each listed partner online or not. Memory only: nothing is saved.
  void setPresence(const std::vector<std::pair<std::string, bool>>& marks);

  // The avatar cache: "avatars/<partnerId>.b64", written only for IDs of
  // [A-Za-z0-9_-]{1,64} (other IDs are ignored, so a peer cannot steer the path). No lock.
  void saveAvatar(const std::string& partnerId, const std::string& avatarBase64);
  std::string loadCachedAvatar(const std::string& partnerId) const;

 private:
  void load();
  bool saveLocked();
  std::string avatarPath(const std::string& partnerId) const;

  const platform::Clock& clock_;
  mutable std::mutex mutex_;
  std::vector<ConnectionRecord> records_;  // newest first; guarded by mutex_
  StoreFile file_;                         // saves under mutex_; its path never changes
};

}  // namespace quendix
