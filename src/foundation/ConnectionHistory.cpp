/*
 * Keeps the list of past connections, newest first, and rewrites its JSON file after changes to
 * the stored fields. Loading filters the file's elements one by one, so a bad record costs only
 * itself; whatever was skipped or not read makes the file's text go to keepAside(). A connection
 * is first added with addRecord() and later found again by its timestamp, when
 * updateLastDuration() fills in how long it lasted. Public methods on the list take mutex_ and
 * save while still holding it, so the file follows the order of the changes. Avatars are separate
 * files that bypass both the list and the lock.
 */
#include "foundation/ConnectionHistory.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <limits>
#include <locale>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/Numeric.h"
#include "platform/AtomicFile.h"
#include "platform/Paths.h"

namespace quendix {
namespace {

using nlohmann::json;

constexpr const char* kTag = "History";
// The members a record is read from; the others are kept as they stand.
constexpr std::string_view kRecordKeys[] = {
    "computerName", "direction", "durationSec", "partnerId", "timestamp"};
// Real partner IDs are 9 digits; anything else may be a path in disguise ("../x", "/").
constexpr size_t kMaxAvatarIdLength = 64;

// Accepts a fixed set of ASCII characters instead of searching for bad ones: without dots, slashes
// or backslashes an ID cannot leave the avatar folder. Explicit ranges also keep the result
// independent of the locale.
bool isSafeFileId(const std::string& id) {
  if (id.empty() || id.size() > kMaxAvatarIdLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Seconds since 1970 of the leading "%Y-%m-%dT%H:%M:%S" of `stamp`, read as UTC; anything after
// it (such as the "Z") is ignored.
std::optional<int64_t> parseUtcSeconds(const std::string& stamp) {
  std::istringstream in(stamp);
  // The program's global locale must not influence how the stored stamp is read.
  in.imbue(std::locale::classic());
  std::tm tm{};
  in >> std::get_time(&tm, "%Y-%m-%dT%H:%M:%S");
  // Reaching the end of the text is not a failure, so a stamp that stops right after the seconds
  // still parses.
  if (in.fail()) return std::nullopt;
  using namespace std::chrono;
  // A day past the month's end rolls over into the next month, as calendar conversions do.
  year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                     day{static_cast<unsigned>(tm.tm_mday)}};
  // "1970-01-02T00:00:05Z" gives one day plus 5 seconds, 86405. Going through sys_days keeps the
  // machine's time zone out of the result.
  sys_seconds then = sys_days(ymd) + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  return then.time_since_epoch().count();
}

}  // namespace

ConnectionHistory::ConnectionHistory(const platform::Clock& clock)
    : clock_(clock), file_(appDataDir(), "connections.json", kTag) {
  QLOG(2, "ConnectionHistory", "constructor start");
  load();
  QLOG(2, "ConnectionHistory", "constructor done");
}

// Constructor only: nothing else sees the object yet.
void ConnectionHistory::load() {
  records_.clear();
  std::optional<std::string> text = readWholeFile(file_.path());
  if (!text) return;
  try {
    json value = parseStoreText(*text);
    if (!value.is_array()) {
      QLOG(1, kTag, "load ignored non-array connections.json");
      file_.keepAside(std::move(*text));
      return;
    }
    int invalid = 0;
    bool overLong = false;
    for (const json& element : value) {
      // Tested before the element is looked at, so a file with exactly kMaxRecords valid records
      // is not over-long; one more element makes it so. Skipped elements do not count toward the
      // cap.
      if (records_.size() >= kMaxRecords) {
        // The rest is not read; the next save would drop it, so the whole file is kept aside.
        overLong = true;
        break;
      }
      if (!element.is_object()) {
        ++invalid;
        continue;
      }
      ConnectionRecord record;
      record.partnerId = readStringField(element, "partnerId");
      record.computerName = readStringField(element, "computerName");
      record.direction = readStringField(element, "direction");
      record.timestamp = readStringField(element, "timestamp");
      auto duration = element.find("durationSec");
      if (duration != element.end()) {
        // A fraction (another writer's) is cut toward zero rather than lost as 0; other
        // types count as absent.
        if (duration->is_number_float()) {
          record.durationSec = saturateCast<int32_t>(duration->get<double>());
        } else if (auto seconds = jsonInteger<int32_t>(*duration)) {
          record.durationSec = *seconds;
        }
      }
      record.otherMembers = otherMembersOf(element, kRecordKeys);
      // These are the fields later lookups depend on. A missing name or duration is tolerated,
      // since both have usable defaults.
      if (record.partnerId.empty() || record.timestamp.empty() ||
          (record.direction != "incoming" && record.direction != "outgoing")) {
        ++invalid;
        continue;
      }
      records_.push_back(std::move(record));
    }
    // The text is moved away, so only one branch may hand it over; skipped records take precedence
    // over an over-long list.
    if (invalid > 0) {
      QLOG(1, kTag, "load skipped invalid records count=%d loaded=%d", invalid,
           static_cast<int>(records_.size()));
      file_.keepAside(std::move(*text));
    } else if (overLong) {
      file_.keepAside(std::move(*text), "over-long");
    }
  } catch (const std::exception& e) {
    // Text that does not parse leaves the list empty, because parsing comes before the first
    // record is added. An exception later in the loop leaves the records read so far.
    QLOG(1, kTag, "load failed: %s", e.what());
    file_.keepAside(std::move(*text));
  } catch (...) {
    QLOG(1, kTag, "load failed: unknown exception");
    file_.keepAside(std::move(*text));
  }
}

// The online mark is left out on purpose of the format: it is presence from this run, and a loaded
// record starts as offline.
json ConnectionHistory::recordToJson(const ConnectionRecord& record) {
  json value{{"computerName", record.computerName},
             {"direction", record.direction},
             {"durationSec", record.durationSec},
             {"partnerId", record.partnerId},
             {"timestamp", record.timestamp}};
  addOtherMembers(value, record.otherMembers);
  return value;
}

bool ConnectionHistory::save() {
  std::lock_guard lock(mutex_);
  return saveLocked();
}

bool ConnectionHistory::saveLocked() {
  json array = json::array();
  for (const ConnectionRecord& record : records_) array.push_back(recordToJson(record));
  return file_.save(array);
}

std::vector<ConnectionRecord> ConnectionHistory::snapshot() const {
  std::lock_guard lock(mutex_);
  return records_;
}

bool ConnectionHistory::hasRecord(const std::string& partnerId, const std::string& direction,
                                  const std::string& timestamp) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(), [&](const ConnectionRecord& r) {
    return r.partnerId == partnerId && r.direction == direction && r.timestamp == timestamp;
  });
}

void ConnectionHistory::addRecord(ConnectionRecord record) {
  std::lock_guard lock(mutex_);
  if (record.partnerId.empty()) {
    QLOG(1, kTag, "addRecord skipped: empty partnerId direction=%s name=%s",
         record.direction.c_str(), record.computerName.c_str());
    return;
  }
  // The list is newest first, so the first match is the partner's latest record, in either
  // direction.
  auto older = std::find_if(records_.begin(), records_.end(), [&](const ConnectionRecord& r) {
    return r.partnerId == record.partnerId;
  });
  if (older != records_.end()) {
    // A name equal to the partner ID counts as no name. If the latest record says "Office" and the
    // new one carries only the ID, the new one becomes "Office"; a real new name wins and leaves
    // the older record as it was.
    bool newHasName = !record.computerName.empty() && record.computerName != record.partnerId;
    bool olderHasName = !older->computerName.empty() && older->computerName != older->partnerId;
    if (!newHasName && olderHasName) record.computerName = older->computerName;
    if (older->online) record.online = true;
  }
  // Shifts the whole list, after which the iterator to the older record is invalid; everything
  // needed from it is copied before this step.
  records_.insert(records_.begin(), std::move(record));
  // The excess is at the back, so the oldest record goes: 1000 records plus one are cut back to
  // 1000.
  if (records_.size() > kMaxRecords) records_.resize(kMaxRecords);
  (void)saveLocked();
}

void ConnectionHistory::updateLastDuration(int32_t durationSec, const std::string& timestamp) {
  std::lock_guard lock(mutex_);
  if (records_.empty()) return;
  // An empty timestamp means the newest record; otherwise the first record with that exact stamp
  // is used, whatever its partner or direction.
  auto it = records_.begin();
  if (!timestamp.empty()) {
    it = std::find_if(records_.begin(), records_.end(),
                      [&](const ConnectionRecord& r) { return r.timestamp == timestamp; });
    if (it == records_.end()) {
      QLOG(1, kTag, "updateLastDuration skipped: timestamp not found ts='%s'", timestamp.c_str());
      return;
    }
  }
  // A duration below 1 means the caller has none to give, so it is worked out from the record's
  // start. With a start at 1000 s and a clock at 1065400 ms, the result is 1065 - 1000 = 65.
  if (durationSec < 1 && !it->timestamp.empty()) {
    std::optional<int64_t> then = parseUtcSeconds(it->timestamp);
    if (!then) {
      QLOG(1, kTag, "updateLastDuration: PARSE FAILED ts='%s'", it->timestamp.c_str());
    } else {
      int64_t now = clock_.wallMs() / 1000;
      int64_t elapsed = now - *then;
      // A clock set back since the start would give a negative span, which is stored as 0; a span
      // too long for int32_t is held at its limit.
      durationSec = (*then < 0 || now < 0 || elapsed < 0) ? 0 : saturateCast<int32_t>(elapsed);
      QLOG(1, kTag, "updateLastDuration: ts='%s' then=%lld now=%lld dur=%d", it->timestamp.c_str(),
           static_cast<long long>(*then), static_cast<long long>(now), durationSec);
    }
  }
  it->durationSec = durationSec;
  (void)saveLocked();
}

void ConnectionHistory::removePartnerRecords(const std::string& partnerId) {
  if (partnerId.empty()) return;
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [&](const ConnectionRecord& r) { return r.partnerId == partnerId; });
  (void)saveLocked();
}

void ConnectionHistory::setComputerName(const std::string& partnerId, const std::string& direction,
                                        const std::string& computerName) {
  std::lock_guard lock(mutex_);
  bool changed = false;
  for (ConnectionRecord& record : records_) {
    if (record.partnerId != partnerId || record.direction != direction) continue;
    if (record.computerName == computerName) continue;
    record.computerName = computerName;
    changed = true;
  }
  // Unchanged names cost no rewrite of the file.
  if (changed) (void)saveLocked();
}

void ConnectionHistory::replaceRecords(std::vector<ConnectionRecord> records) {
  // Cut from the back before the lock is taken; the records are not otherwise checked here, so the
  // caller must pass them newest first.
  if (records.size() > kMaxRecords) records.resize(kMaxRecords);
  std::lock_guard lock(mutex_);
  records_ = std::move(records);
  (void)saveLocked();
}

// Must be called without mutex_ held, since replaceRecords() locks it.
void ConnectionHistory::clear() { replaceRecords({}); }

void ConnectionHistory::setPresence(const std::vector<std::pair<std::string, bool>>& marks) {
  std::lock_guard lock(mutex_);
  for (ConnectionRecord& record : records_) {
    for (const auto& [partner, online] : marks) {
      // Partners not listed keep their mark, and if one is listed twice the last mark wins.
      if (record.partnerId == partner) record.online = online;
    }
  }
}

// Joins the ID into the path unchecked, so callers run isSafeFileId() first.
std::string ConnectionHistory::avatarPath(const std::string& partnerId) const {
  return platform::joinPath(platform::joinPath(file_.dir(), "avatars"), partnerId + ".b64");
}

void ConnectionHistory::saveAvatar(const std::string& partnerId, const std::string& avatarBase64) {
  if (partnerId.empty() || avatarBase64.empty() || !isSafeFileId(partnerId)) return;
  // The folder must exist before the file can be written. The cache is best effort: a failure here
  // or in the write is not reported to the caller.
  if (!platform::makeDirectories(platform::joinPath(file_.dir(), "avatars"), 0700)) return;
  (void)platform::writeFileAtomically(avatarPath(partnerId), avatarBase64, 0600);
}

std::string ConnectionHistory::loadCachedAvatar(const std::string& partnerId) const {
  if (!isSafeFileId(partnerId)) return {};
  // A missing file and an empty one both give "", which callers take as no cached avatar.
  return readWholeFile(avatarPath(partnerId)).value_or(std::string());
}

}  // namespace quendix
