/*
 * Gathers a problem report as JSON metadata plus a text attachment with log tails, and supplies
 * the parts for uploading it: address, multipart body, and wording for the result.
 * buildDiagnosticReport makes both halves from one input; buildMultipartBody then joins them,
 * using a boundary the caller must also name in the request's content type. Log text enters only
 * through readRedactedLogTail, which drops lines by keyword. Failures travel as plain strings:
 * uploadFailureReason recognises the exact texts set by parseEndpointUrl and uploadStatusError, so
 * their wording has to change together.
 */
#include "app/DiagnosticReport.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "foundation/ServerTransport.h"
#include "platform/Utf8.h"

namespace quendix::app {
namespace {

using nlohmann::json;

// NaN and negative values both stand for "not measured"; 0 is a real reading.
bool known(double value) { return !std::isnan(value) && value >= 0.0; }

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass untouched and the result
// does not depend on the locale.
std::string asciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Writes six decimals, so 12.5 becomes "12.500000".
std::string formatDouble(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%f", value);
  return buffer;
}

// Carries its own line break, because it replaces a whole line including the end.
constexpr const char* kRedacted = "[REDACTED sensitive log line]\n";

}  // namespace

json buildDiagnosticMetadata(const DiagnosticReportInput& in, const platform::Clock& clock) {
  json meta = json::object();
  meta["source"] = in.source;
  meta["role"] = in.role;
  meta["severity"] = "user_report";
  meta["eventCode"] = "manual_report";
  meta["message"] = in.message.empty() ? std::string(kDefaultReportMessage) : in.message;
  meta["deviceId"] = in.deviceId;
  meta["deviceName"] = validUtf8(in.deviceName);
  meta["platform"] = in.platform;
  meta["osVersion"] = in.osVersion;
  meta["appVersion"] = in.appVersion;
  meta["build"] = in.build;
  // An empty route is sent as JSON null, not as an empty string; the unknown numbers below follow
  // the same rule. Tier 0 is valid, and only a negative tier means unknown.
  meta["route"] = in.route.empty() ? json(nullptr) : json(in.route);
  meta["routeType"] = meta["route"];
  meta["profileTier"] = in.profileTier >= 0 ? json(in.profileTier) : json(nullptr);
  meta["bitrateMbps"] = known(in.bitrateMbps) ? json(in.bitrateMbps) : json(nullptr);
  meta["rttMs"] = known(in.rttMs) ? json(in.rttMs) : json(nullptr);
  // The time stamp sets repeated reports from the same device and role apart.
  meta["eventFingerprint"] =
      in.source + ":" + in.role + ":" + in.deviceId + ":" + utcFileStamp(clock);
  json inner = json::object();
  inner["createdUtc"] = utcIsoStamp(clock);
  inner["manual"] = true;
  // Stored as a string that itself contains JSON, not as a nested object, so a reader has to parse
  // it a second time.
  meta["metadataJson"] = inner.dump();
  return meta;
}

std::string buildDiagnosticText(const DiagnosticReportInput& in,
                                const std::vector<std::string>& logPaths,
                                const platform::Clock& clock) {
  const auto orUnknown = [](const std::string& v) { return v.empty() ? "(unknown)" : v; };
  std::string text;
  text += "Quendix Diagnostic Report\n";
  text += "timestampUtc=" + utcIsoStamp(clock) + "\n";
  text += "source=" + in.source + "\n";
  text += "role=" + in.role + "\n";
  text += "platform=" + in.platform + "\n";
  text += "appVersion=" + in.appVersion + "\n";
  text += "build=" + std::to_string(in.build) + "\n";
  text += "deviceId=" + orUnknown(in.deviceId) + "\n";
  text += "deviceName=" + orUnknown(validUtf8(in.deviceName)) + "\n";
  text += "route=" + orUnknown(in.route) + "\n";
  text += "profileTier=" +
          (in.profileTier < 0 ? std::string("(unknown)") : std::to_string(in.profileTier)) + "\n";
  text += "bitrateMbps=" +
          (known(in.bitrateMbps) ? formatDouble(in.bitrateMbps) : std::string("(unknown)")) + "\n";
  text += "rttMs=" + (known(in.rttMs) ? formatDouble(in.rttMs) : std::string("(unknown)")) + "\n";
  // An empty message is shown as such here, whereas the metadata puts the default message in its
  // place.
  text += "message=" + (in.message.empty() ? std::string("(empty)") : in.message) + "\n";
  text += "\n";
  for (const std::string& path : logPaths) {
    // Names the log without its directory, which keeps the local path out of the heading.
    text += "\n--- " + fileNamePart(path) + " ---\n";
    // A missing, unreadable or empty log gives an empty string, so one bad path adds a note and
    // does not stop the report.
    const std::string tail = readRedactedLogTail(path, kLogTailBytes);
    text += tail.empty() ? std::string("(not found or empty)\n") : tail;
  }
  return text;
}

DiagnosticReport buildDiagnosticReport(const DiagnosticReportInput& input,
                                       const std::vector<std::string>& logPaths,
                                       const platform::Clock& clock) {
  DiagnosticReport report;
  report.metadata = buildDiagnosticMetadata(input, clock);
  // The clock is passed on and read separately for each stamp, so the name and the times inside
  // the report may differ slightly.
  report.attachmentName = "quendix-diagnostic-" + input.role + "-" + utcFileStamp(clock) + ".log";
  report.attachmentText = buildDiagnosticText(input, logPaths, clock);
  return report;
}

std::vector<std::string> diagnosticLogPaths() {
  const Logger& logger = Logger::instance();
  return {logger.logFileName(2), logger.logFileName(1), logger.logFileName(0)};
}

// Opens the file at its end, so that tellg gives the size, then reads only the last maxBytes. With
// 1000 bytes and a limit of 300, skip is 700 and the result starts with a note saying so. The
// limit applies to the bytes read; the note and the redaction lines come on top.
std::string readRedactedLogTail(const std::string& path, uint64_t maxBytes) {
  std::ifstream file(path, std::ios::binary | std::ios::ate);
  if (!file) return {};
  const std::streamoff end = file.tellg();
  if (end < 0) return {};
  const auto size = static_cast<uint64_t>(end);
  const uint64_t skip = size > maxBytes ? size - maxBytes : 0;
  std::string bytes(static_cast<size_t>(size - skip), '\0');
  file.seekg(static_cast<std::streamoff>(skip));
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Keeps only what was really read: a log that shrinks after its size was taken would otherwise
  // leave zero bytes at the end.
  bytes.resize(static_cast<size_t>(file.gcount()));
  std::string out;
  if (skip > 0) out += "[... truncated first " + std::to_string(skip) + " bytes ...]\n";
  size_t start = 0;
  bool first = true;
  while (start < bytes.size()) {
    size_t lf = bytes.find('\n', start);
    const size_t stop = lf == std::string::npos ? bytes.size() : lf;
    const std::string_view line(bytes.data() + start, stop - start);
    // A cut tail starts mid-line: the keyword may lie before the cut, so that piece goes too.
    if ((first && skip > 0) || isSensitiveLogLine(asciiLower(line))) {
      out += kRedacted;
    } else {
      out.append(line);
      out += '\n';
    }
    first = false;
    // Without a final LF, stop is the size, so start passes the end and the loop finishes. That
    // last line still gets a line break in the output.
    start = stop + 1;
  }
  return out;
}

// Expects text already in lower case, since the words are compared as they stand. It matches parts
// of words too, so a harmless line with "tokens=3" is also dropped.
bool isSensitiveLogLine(std::string_view lowerLine) {
  static constexpr const char* kWords[] = {"password",
                                           "unattended",
                                           "token",
                                           "secret",
                                           "authorization",
                                           "bearer ",
                                           "x-quendix-diagnostics-token",
                                           "relaytoken",
                                           "pwhash",
                                           "pwhash",
                                           "credential",
                                           "clipboard"};
  for (const char* word : kWords) {
    if (lowerLine.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Accepts both kinds of separator; a path without one is returned whole, and one ending in a
// separator gives an empty name.
std::string fileNamePart(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Decodes and encodes again: well-formed text comes back unchanged, and bad sequences are replaced
// instead of causing a failure.
std::string validUtf8(std::string_view text) {
  std::string out;
  for (char32_t c : platform::decodeUtf8(text, platform::BadUtf8::kReplace)) {
    platform::appendUtf8(out, c);
  }
  return out;
}

std::string diagnosticEndpoint(const std::string& host, const std::string& port) {
  // The report holds logs and machine details: encrypted beyond this machine and its network,
  // as for the signaling link (QUENDIX_DIAG_REPORT_ENDPOINT names any other endpoint).
  const bool tls = serverNeedsTls(host, port, false);
  return std::string(tls ? "https://" : "http://") + host + ":" + port + "/api/diagnostics/reports";
}

// Splits the address by hand: after the scheme, "h:8443/x" gives host "h", port 8443 and path
// "/x". Without a port the scheme's default stays, and without a slash the path is "/". On failure
// only error is written; out keeps its old value.
bool parseEndpointUrl(const std::string& url, ParsedEndpoint& out, std::string& error) {
  std::string rest;
  ParsedEndpoint parsed;
  if (url.rfind("https://", 0) == 0) {
    parsed.https = true;
    parsed.port = 443;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    parsed.port = 80;
    rest = url.substr(7);
  } else {
    error = "endpoint must start with http:// or https://";
    return false;
  }
  const size_t slash = rest.find('/');
  const std::string authority = slash == std::string::npos ? rest : rest.substr(0, slash);
  parsed.path = slash == std::string::npos ? "/" : rest.substr(slash);
  const size_t colon = authority.rfind(':');
  if (colon != std::string::npos) {
    parsed.host = authority.substr(0, colon);
    // The standard string-to-int rules: leading blanks and a sign, then digits up to the
    // first other character; the value must fit an int.
    const std::string digits = authority.substr(colon + 1);
    size_t i = 0;
    while (i < digits.size() && (digits[i] == ' ' || (digits[i] >= '\t' && digits[i] <= '\r'))) {
      ++i;
    }
    bool negative = false;
    if (i < digits.size() && (digits[i] == '+' || digits[i] == '-')) {
      negative = digits[i] == '-';
      ++i;
    }
    int64_t value = 0;
    size_t count = 0;
    bool overflow = false;
    while (i < digits.size() && digits[i] >= '0' && digits[i] <= '9') {
      if (!overflow) {
        value = value * 10 + (digits[i] - '0');
        // The limit is one above the largest int because the sign is applied later and the
        // smallest int has that magnitude. A positive 2147483648 is refused by the range test
        // after the loop. Once the flag is set value stops growing, so the 64-bit sum cannot
        // overflow itself.
        if (value > int64_t{std::numeric_limits<int>::max()} + 1) overflow = true;
      }
      ++count;
      ++i;
    }
    if (negative) value = -value;
    if (count == 0 || overflow || value > std::numeric_limits<int>::max() ||
        value < std::numeric_limits<int>::min()) {
      error = "invalid endpoint port";
      return false;
    }
    parsed.port = static_cast<uint16_t>(static_cast<uint32_t>(value) & 0xFFFFu);
  } else {
    parsed.host = authority;
  }
  if (parsed.host.empty()) {
    error = "endpoint host is empty";
    return false;
  }
  out = std::move(parsed);
  return true;
}

std::string multipartBoundary(const platform::Clock& clock) {
  return "----QuendixDiagBoundary" + utcFileStamp(clock);
}

std::string buildMultipartBody(const DiagnosticReport& report, const std::string& boundary) {
  std::string body;
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"metadata\"\r\n";
  body += "Content-Type: application/json\r\n\r\n";
  // With the replace handler, invalid UTF-8 in a field is substituted; the library's default is to
  // throw, which would lose the whole report.
  body += report.metadata.dump(-1, ' ', false, json::error_handler_t::replace);
  body += "\r\n--" + boundary + "\r\n";
  // Dumping the name as a JSON string supplies the surrounding quotes and escapes any quote or
  // backslash inside it.
  body += "Content-Disposition: form-data; name=\"attachment\"; filename=" +
          json(report.attachmentName).dump(-1, ' ', false, json::error_handler_t::replace) + "\r\n";
  body += "Content-Type: text/plain; charset=utf-8\r\n\r\n";
  body += report.attachmentText;
  // The CR LF before a boundary belongs to the delimiter, not to the part, so the attachment gains
  // no extra line. The trailing "--" marks the end of the body.
  body += "\r\n--" + boundary + "--\r\n";
  return body;
}

std::string uploadStatusError(long status, const std::string& body) {
  // An empty string means success, so callers test for emptiness.
  if (status >= 200 && status <= 299) return {};
  return "HTTP " + std::to_string(status) + " " + body;
}

std::string logSafe(std::string_view text) {
  constexpr size_t kMax = 512;
  std::string out;
  for (char c : text.substr(0, std::min(text.size(), kMax))) {
    const auto u = static_cast<unsigned char>(c);
    // Control characters, line breaks among them, become '?', so foreign text cannot spread over
    // several log lines.
    out.push_back(u < 0x20 || u == 0x7F ? '?' : c);
  }
  if (text.size() > kMax) out += "...";
  // Has to come last: the cut at 512 bytes can fall inside a multi-byte character, and this
  // replaces the broken remainder.
  return validUtf8(out);
}

namespace {

// The reason of a failed upload in words, from its error text; empty when there is none to give.
std::string uploadFailureReason(const std::string& error, bool english) {
  const auto startsWith = [&](std::string_view prefix) { return error.rfind(prefix, 0) == 0; };
  if (error == "HttpSendRequest failed") {
    return english ? "The report server could not be reached." : "Rapor sunucusuna ulaşılamadı.";
  }
  if (startsWith("HTTP ")) {
    // The status only: the body is the server's and may be anything.
    const std::string status = error.substr(5, error.find(' ', 5) - 5);
    return english ? "The report server did not take it (HTTP " + status + ")."
                   : "Rapor sunucusu kabul etmedi (HTTP " + status + ").";
  }
  // Compared as whole strings with the texts set in parseEndpointUrl.
  if (error == "endpoint must start with http:// or https://" || error == "invalid endpoint port" ||
      error == "endpoint host is empty") {
    return english ? "The report address is not valid." : "Rapor adresi geçerli değil.";
  }
  if (startsWith("report failed")) {
    return english ? "The report could not be prepared." : "Rapor hazırlanamadı.";
  }
  return {};
}

}  // namespace

ReportNotice diagnosticNotice(bool ok, bool english, const std::string& error) {
  ReportNotice notice;
  notice.caption = english ? "Report Problem" : "Hata Bildir";
  if (ok) {
    notice.text = english ? "Diagnostic report sent." : "Hata bildirimi gönderildi.";
  } else {
    notice.text = english ? "Could not send diagnostic report." : "Hata bildirimi gönderilemedi.";
    // An error that is not recognised gives no reason, so its raw text is never shown and the
    // notice keeps only the general sentence.
    if (const std::string reason = uploadFailureReason(error, english); !reason.empty()) {
      notice.text += "\n\n" + reason;
    }
    notice.error = true;
  }
  return notice;
}

}  // namespace quendix::app
