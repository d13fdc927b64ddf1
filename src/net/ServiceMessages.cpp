/*
 * Builds, frames, cuts and reads the JSON messages that pass between the service and its GUI. On
 * the way out a make function fills a payload, makeServiceMessage stamps its type and version, and
 * encodeServiceFrame puts a length before the text. On the way in, bytes go to the cutter's
 * append, and take is called until it answers kNeedMore; serviceMessageType then tells which read
 * function fits the object taken. The cutter carries its read position and any unfinished skip
 * between calls, so one cutter serves one byte stream. The readers check types field by field and
 * use a fallback where a field is absent or mistyped.
 */
#include "net/ServiceMessages.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace quendix::net {

using nlohmann::json;

namespace {

// Service messages nest three levels at most; anything far deeper is refused while parsing,
// so a hostile body cannot make a deep tree (or a deep recursion) out of 1 MiB of brackets.
constexpr int kMaxDepth = 16;

// True when brackets outside strings nest deeper than the limit. One pass over the bytes is
// much cheaper than a parser callback on every token.
bool nestsTooDeep(const uint8_t* begin, const uint8_t* end) {
  // A stray closer can take this below zero, so that later brackets count from a lower start. The
  // parser stops at that closer, so those brackets never become a tree.
  int depth = 0;
  bool inString = false;
  for (const uint8_t* p = begin; p != end; ++p) {
    const uint8_t c = *p;
    if (inString) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string. When the backslash
        // is the last byte, the loop's own increment would run past the end, hence the break.
        if (++p == end) break;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // Sixteen open brackets pass; the seventeenth makes depth 17 and ends the scan.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  // Unclosed strings and unbalanced brackets also come out as false here: finding syntax errors is
  // left to the parser.
  return false;
}

// Excessive nesting and bad syntax both come back as a discarded value, since the last argument of
// parse turns exceptions off. The caller therefore needs a single is_discarded test and no try
// block.
json parseBody(const uint8_t* begin, const uint8_t* end) {
  if (nestsTooDeep(begin, end)) return json(json::value_t::discarded);
  return json::parse(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end),
                     nullptr, false);
}

// The pointer leads into `object` and holds only while that object lives unchanged. A key whose
// value is JSON null gives a non-null pointer, so callers still have to check the type.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// A payload that is not an object is replaced by an empty one. Type and version are written last,
// so payload keys with those names are overwritten.
json makeServiceMessage(std::string_view type, const json& payload) {
  json message = payload.is_object() ? payload : json::object();
  message["type"] = std::string(type);
  message["version"] = 1;
  return message;
}

std::string serviceMessageText(const json& message) {
  // Compact, on one line, with non-ASCII text kept as UTF-8. Invalid UTF-8 in a name or title is
  // replaced by U+FFFD; the library's default handler would throw on it.
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::vector<uint8_t> encodeServiceFrame(const json& message) {
  const std::string body = serviceMessageText(message);
  std::vector<uint8_t> frame(4 + body.size());
  // The prefix counts the body alone and goes out low byte first, whatever the machine's byte
  // order. A body of 300 bytes gets 2C 01 00 00 and makes a frame of 304 bytes.
  const auto length = static_cast<uint32_t>(body.size());
  frame[0] = static_cast<uint8_t>(length);
  frame[1] = static_cast<uint8_t>(length >> 8);
  frame[2] = static_cast<uint8_t>(length >> 16);
  frame[3] = static_cast<uint8_t>(length >> 24);
  if (!body.empty()) std::memcpy(frame.data() + 4, body.data(), body.size());
  return frame;
}

// ---- Cutter

void ServiceFrameCutter::append(const uint8_t* data, size_t size) {
  if (size == 0) return;
  // Bytes of an oversized body are dropped on arrival, never stored.
  if (skipLeft_ > 0 && offset_ == buffer_.size()) {
    // The skip counts from the first unread byte, so it may eat new bytes only when no older ones
    // wait in the buffer. With 100 left to skip and 300 arriving, 100 are dropped here and 200 are
    // stored below. The minimum never exceeds `size`, so the cast loses nothing.
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(skipLeft_, size));
    skipLeft_ -= skip;
    data += skip;
    size -= skip;
    if (size == 0) return;
  }
  compact();
  buffer_.insert(buffer_.end(), data, data + size);
}

// Frees the bytes before offset_, which have already been cut. It may move or clear the buffer's
// contents, so no pointer into buffer_ may be used after it. The half-full condition means the
// tail moved is never longer than the part dropped.
void ServiceFrameCutter::compact() {
  if (offset_ == 0) return;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  } else if (offset_ >= kServiceReadChunk && offset_ * 2 >= buffer_.size()) {
    // Moving the tail now and then, not once per frame, keeps cutting linear.
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(offset_));
    offset_ = 0;
  }
}

// Handles at most one frame per call and writes `out` only with kTaken. After kDropped the
// position is still on a frame boundary or inside a counted skip, so the caller can go on calling;
// only kNeedMore means that more bytes must be appended first.
ServiceFrameCutter::Result ServiceFrameCutter::take(json& out) {
  // An oversized body from an earlier call has to be passed over completely before a length is
  // read, or its bytes would be taken for the next prefix.
  if (skipLeft_ > 0) {
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(skipLeft_, buffered()));
    offset_ += skip;
    skipLeft_ -= skip;
    if (skipLeft_ > 0) {
      compact();
      return Result::kNeedMore;
    }
  }
  const size_t available = buffered();
  // The prefix itself can be split between two reads. Nothing is consumed, so the next call starts
  // from the same byte.
  if (available < 4) {
    compact();
    return Result::kNeedMore;
  }
  const uint8_t* head = buffer_.data() + offset_;
  // Each byte is widened to uint32_t before its shift: as a promoted int, a top byte of 0x80 or
  // more would be shifted into the sign bit.
  const uint32_t length = static_cast<uint32_t>(head[0]) | (static_cast<uint32_t>(head[1]) << 8) |
                          (static_cast<uint32_t>(head[2]) << 16) |
                          (static_cast<uint32_t>(head[3]) << 24);
  // The drop is reported at once, without waiting for the body. With a limit of 4096, a length of
  // 5000 and 1000 body bytes present, offset_ moves on by 1004 and skipLeft_ stays at 4000; later
  // calls work that off without reporting the frame again.
  if (length > maxBody_) {
    offset_ += 4;
    skipLeft_ = length;
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(skipLeft_, buffered()));
    offset_ += skip;
    skipLeft_ -= skip;
    lastDrop_ = DropReason::kTooLarge;
    lastTooLarge_ = length;
    compact();
    return Result::kDropped;
  }
  // The subtraction cannot wrap, since at least four bytes are present. The prefix stays unread
  // and is decoded again once more has arrived.
  if (available - 4 < length) return Result::kNeedMore;
  const uint8_t* body = head + 4;
  // The position moves on before the body is judged, so a frame with bad JSON is passed over as
  // well and the next call starts at the following one. A length of 0 gets here too and ends as
  // kBadJson, because empty text is not JSON.
  offset_ += 4 + static_cast<size_t>(length);
  // Parsing has to come before compact, because `body` points into buffer_.
  json value = parseBody(body, body + length);
  compact();
  if (value.is_discarded()) {
    lastDrop_ = DropReason::kBadJson;
    return Result::kDropped;
  }
  // An array or a bare number is valid JSON, but the readers look fields up by name.
  if (!value.is_object()) {
    lastDrop_ = DropReason::kNotObject;
    return Result::kDropped;
  }
  out = std::move(value);
  lastDrop_ = DropReason::kNone;
  return Result::kTaken;
}

// Drops the pending skip along with the bytes, so the next byte appended is read as the start of a
// new length prefix. Calling this in the middle of a stream would lose the frame boundary.
void ServiceFrameCutter::clear() {
  buffer_.clear();
  offset_ = 0;
  skipLeft_ = 0;
  lastDrop_ = DropReason::kNone;
}

// ---- Tolerant readers

std::string jsonString(const json& object, const char* key, const std::string& fallback) {
  const json* value = member(object, key);
  // Nothing is converted: the number 5 gives the fallback, not "5".
  return value != nullptr && value->is_string() ? value->get<std::string>() : fallback;
}

bool jsonBool(const json& object, const char* key, bool fallback) {
  const json* value = member(object, key);
  // Only a JSON true or false counts; 1 or "true" gives the fallback.
  return value != nullptr && value->is_boolean() ? value->get<bool>() : fallback;
}

int64_t jsonInt(const json& object, const char* key, int64_t fallback) {
  const json* value = member(object, key);
  if (value == nullptr) return fallback;
  // Tested first because the library's is_number_integer also holds for unsigned values, and
  // reading a large one as int64_t would turn it negative. So 9223372036854775808 becomes
  // 9223372036854775807. A number stored as floating point, even 5.0, takes the fallback.
  if (value->is_number_unsigned()) {
    const uint64_t v = value->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  }
  if (value->is_number_integer()) return value->get<int64_t>();
  return fallback;
}

int32_t jsonInt32(const json& object, const char* key, int32_t fallback) {
  // Out-of-range values are clamped, not wrapped: 3000000000 gives 2147483647.
  const int64_t v = jsonInt(object, key, fallback);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

double jsonNumber(const json& object, const char* key, double fallback) {
  const json* value = member(object, key);
  if (value == nullptr || !value->is_number()) return fallback;
  const double v = value->get<double>();
  // A json value built in memory can hold NaN or an infinity, which later arithmetic should not
  // receive. Integers are accepted here as well.
  return std::isfinite(v) ? v : fallback;
}

std::string serviceMessageType(const json& message) { return jsonString(message, "type"); }

// ---- Service to GUI

ServiceStateMessage readServiceState(const json& m) {
  // The keys must match those in makeStateMessage letter for letter: a misspelt one raises no
  // error, it just yields the fallback. The same goes for each read and make pair below.
  ServiceStateMessage s;
  s.roomCode = jsonString(m, "roomCode");
  s.deviceId = jsonString(m, "deviceId");
  s.hostStatus = jsonString(m, "hostStatus");
  s.sessionActive = jsonBool(m, "sessionActive");
  s.roomValid = jsonBool(m, "roomValid");
  s.recovering = jsonBool(m, "recovering");
  s.signalingConnected = jsonBool(m, "signalingConnected");
  return s;
}

ApprovalRequestMessage readApprovalRequest(const json& m) {
  ApprovalRequestMessage r;
  r.requestId = jsonString(m, "requestId");
  r.viewerName = jsonString(m, "viewerName");
  r.viewerCode = jsonString(m, "viewerCode");
  r.viewerAvatar = jsonString(m, "viewerAvatar");
  const json* ad = member(m, "ad");
  // Any object under "ad" sets hasAd, even an empty one, whose fields then hold fallbacks. Other
  // types count as no ad.
  if (ad != nullptr && ad->is_object()) {
    r.hasAd = true;
    r.ad.id = jsonString(*ad, "id");
    r.ad.title = jsonString(*ad, "title");
    r.ad.imageUrl = jsonString(*ad, "imageUrl");
    r.ad.clickUrl = jsonString(*ad, "clickUrl");
    r.ad.durationSec = jsonInt32(*ad, "durationSec");
  }
  return r;
}

ApprovalDismissedMessage readApprovalDismissed(const json& m) {
  // Filled by position, so this depends on the order of the struct's members; with two strings, a
  // swap would still compile.
  return {jsonString(m, "requestId"), jsonString(m, "reason")};
}

ViewerConnectedMessage readViewerConnected(const json& m) {
  ViewerConnectedMessage v;
  v.sessionId = jsonString(m, "sessionId");
  v.viewerName = jsonString(m, "viewerName");
  v.viewerCode = jsonString(m, "viewerCode");
  v.viewerAvatar = jsonString(m, "viewerAvatar");
  v.connectionTimestamp = jsonString(m, "connectionTimestamp");
  v.replay = jsonBool(m, "replay");
  v.connectedAtUnix = jsonInt(m, "connectedAtUnix");
  return v;
}

std::string readViewerDisconnected(const json& m) { return jsonString(m, "sessionId"); }

ViewerStateMessage readViewerState(const json& m) {
  ViewerStateMessage s;
  s.sessionId = jsonString(m, "sessionId");
  s.hasInputControl = jsonBool(m, "hasInputControl");
  s.videoPaused = jsonBool(m, "videoPaused");
  s.audioMuted = jsonBool(m, "audioMuted");
  // Unlike the flags above, a missing value counts as allowed. makeViewerState writes the field
  // every time, so this matters only for a message from a sender that leaves it out.
  s.fileTransferAllowed = jsonBool(m, "fileTransferAllowed", true);
  return s;
}

ViewerProfileMessage readViewerProfile(const json& m) {
  ViewerProfileMessage p;
  p.sessionId = jsonString(m, "sessionId");
  p.profileName = jsonString(m, "profileName");
  p.connectionRoute = jsonString(m, "connectionRoute");
  p.profileTier = jsonInt32(m, "profileTier");
  p.profileMbps = jsonNumber(m, "profileMbps");
  p.rttMs = jsonInt32(m, "rttMs");
  return p;
}

HostNoticeMessage readHostNotice(const json& m) {
  HostNoticeMessage n;
  n.notice = jsonString(m, "notice");
  n.sessionId = jsonString(m, "sessionId");
  n.viewerName = jsonString(m, "viewerName");
  n.detail = jsonString(m, "detail");
  return n;
}

std::vector<std::pair<std::string, bool>> readPresenceResult(const json& m) {
  std::vector<std::pair<std::string, bool>> result;
  const json* presence = member(m, "presence");
  if (presence == nullptr || !presence->is_object()) return result;
  for (auto it = presence->begin(); it != presence->end(); ++it) {
    // An entry that is not a boolean is left out, not read as false, so a code absent from the
    // result has no known state. Entries follow the object's key order, not the order in which the
    // codes were asked for.
    if (it.value().is_boolean()) result.emplace_back(it.key(), it.value().get<bool>());
  }
  return result;
}

json makeStateMessage(const ServiceStateMessage& s) {
  // Each inner pair starts with a string, which makes the library build an object from the braces.
  // Any other shape would become an array, and makeServiceMessage would discard it.
  return makeServiceMessage(service_type::kState, {{"roomCode", s.roomCode},
                                                   {"deviceId", s.deviceId},
                                                   {"hostStatus", s.hostStatus},
                                                   {"sessionActive", s.sessionActive},
                                                   {"roomValid", s.roomValid},
                                                   {"recovering", s.recovering},
                                                   {"signalingConnected", s.signalingConnected}});
}

json makeApprovalRequest(const ApprovalRequestMessage& r) {
  json payload = {{"requestId", r.requestId},
                  {"viewerName", r.viewerName},
                  {"viewerCode", r.viewerCode},
                  {"viewerAvatar", r.viewerAvatar}};
  // Without an ad the key is omitted altogether, which readApprovalRequest takes as no ad.
  if (r.hasAd) {
    payload["ad"] = {{"id", r.ad.id},
                     {"title", r.ad.title},
                     {"imageUrl", r.ad.imageUrl},
                     {"clickUrl", r.ad.clickUrl},
                     {"durationSec", r.ad.durationSec}};
  }
  return makeServiceMessage(service_type::kApprovalRequest, payload);
}

json makeApprovalDismissed(const std::string& requestId, const std::string& reason) {
  return makeServiceMessage(service_type::kApprovalDismissed,
                            {{"requestId", requestId}, {"reason", reason}});
}

json makeViewerConnected(const ViewerConnectedMessage& v) {
  return makeServiceMessage(service_type::kViewerConnected,
                            {{"sessionId", v.sessionId},
                             {"viewerName", v.viewerName},
                             {"viewerCode", v.viewerCode},
                             {"viewerAvatar", v.viewerAvatar},
                             {"replay", v.replay},
                             {"connectedAtUnix", v.connectedAtUnix},
                             {"connectionTimestamp", v.connectionTimestamp}});
}

json makeViewerDisconnected(const std::string& sessionId) {
  return makeServiceMessage(service_type::kViewerDisconnected, {{"sessionId", sessionId}});
}

json makeHostNotice(const HostNoticeMessage& n) {
  return makeServiceMessage(service_type::kHostNotice, {{"notice", n.notice},
                                                        {"sessionId", n.sessionId},
                                                        {"viewerName", n.viewerName},
                                                        {"detail", n.detail}});
}

json makeViewerState(const ViewerStateMessage& s) {
  return makeServiceMessage(service_type::kViewerState,
                            {{"sessionId", s.sessionId},
                             {"hasInputControl", s.hasInputControl},
                             {"videoPaused", s.videoPaused},
                             {"audioMuted", s.audioMuted},
                             {"fileTransferAllowed", s.fileTransferAllowed}});
}

json makeViewerProfile(const ViewerProfileMessage& p) {
  return makeServiceMessage(service_type::kViewerProfile, {{"sessionId", p.sessionId},
                                                           {"profileName", p.profileName},
                                                           {"profileTier", p.profileTier},
                                                           {"profileMbps", p.profileMbps},
                                                           {"rttMs", p.rttMs},
                                                           {"connectionRoute", p.connectionRoute}});
}

// ---- GUI to service

json makeGuiRegister(int64_t pid) {
  return makeServiceMessage(service_type::kGuiRegister, {{"pid", pid}});
}

json makeSessionControl(const std::string& sessionId, const std::string& action) {
  // The action travels as plain text and is checked neither here nor in readSessionControl, so
  // whoever acts on it must cope with an unknown one.
  return makeServiceMessage(service_type::kSessionControl,
                            {{"sessionId", sessionId}, {"action", action}});
}

json makeApprovalResponse(const ApprovalResponseMessage& r) {
  json payload = {{"requestId", r.requestId}, {"decision", r.approve ? "approve" : "reject"}};
  // A rejection carries no permissions, and readApprovalResponse ignores them if one does.
  if (r.approve) {
    payload["permissions"] = {{"videoAllowed", r.permissions.videoAllowed},
                              {"audioAllowed", r.permissions.audioAllowed},
                              {"inputAllowed", r.permissions.inputAllowed},
                              {"fileTransferAllowed", r.permissions.fileTransferAllowed}};
  }
  return makeServiceMessage(service_type::kApprovalResponse, payload);
}

json makeQueryPresence(const std::vector<std::string>& codes) {
  return makeServiceMessage(service_type::kQueryPresence, {{"codes", codes}});
}

json makeAllowInputBlock() { return makeServiceMessage(service_type::kAllowInputBlock); }

json makeInputBlockEscape(bool escaped) {
  return makeServiceMessage(service_type::kInputBlockEscape, {{"escaped", escaped}});
}

bool readInputBlockEscape(const json& m) { return jsonBool(m, "escaped"); }

int64_t readGuiRegisterPid(const json& m) { return jsonInt(m, "pid"); }

SessionControlMessage readSessionControl(const json& m) {
  return {jsonString(m, "sessionId"), jsonString(m, "action")};
}

ApprovalResponseMessage readApprovalResponse(const json& m) {
  ApprovalResponseMessage r;
  r.requestId = jsonString(m, "requestId");
  // Only the exact text "approve" approves; a missing, mistyped or differently spelt decision
  // counts as a rejection.
  r.approve = jsonString(m, "decision") == "approve";
  const json* permissions = member(m, "permissions");
  // An approval without a permissions field leaves the struct's own defaults in place. When the
  // field is present, each flag is read separately and a missing one takes jsonBool's fallback.
  if (r.approve && permissions != nullptr) {
    r.permissions.videoAllowed = jsonBool(*permissions, "videoAllowed");
    r.permissions.audioAllowed = jsonBool(*permissions, "audioAllowed");
    r.permissions.inputAllowed = jsonBool(*permissions, "inputAllowed");
    r.permissions.fileTransferAllowed = jsonBool(*permissions, "fileTransferAllowed");
  }
  return r;
}

std::vector<std::string> readQueryPresence(const json& m, size_t limit) {
  std::vector<std::string> codes;
  const json* list = member(m, "codes");
  if (list == nullptr || !list->is_array()) return codes;
  for (const json& code : *list) {
    // The limit counts accepted strings, not list entries: with a limit of 2, ["a", 5, "b", "c"]
    // gives a and b. Duplicates are kept and count towards it.
    if (codes.size() >= limit) break;
    if (code.is_string()) codes.push_back(code.get<std::string>());
  }
  return codes;
}

}  // namespace quendix::net
