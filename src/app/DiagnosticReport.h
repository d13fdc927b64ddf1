#pragma once
// A problem report's content: the connection facts, the JSON metadata, the attachment with the
// redacted tails of the log files, the endpoint rules and the multipart body. Pure builders
// (the clock and the file paths are arguments); any thread.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.h"

namespace quendix::ui {
class UIRenderer;
}
namespace quendix::viewer {
class ViewerController;
}

namespace quendix::app {

struct DiagContext {
  std::string route;  // "Relay", "Direct" or "" (unknown)
  int32_t profileTier = -1;
  double bitrateMbps = -1.0;
  double rttMs = -1.0;
};

// The first active session of the main window's renderer; the initial context without one.
DiagContext diagContextFromUi(const ui::UIRenderer* ui);
// What a viewer session knows of its connection.
struct ViewerConnectionFacts {
  bool relayRoute = false;
  int32_t profileTier = 0;
  int32_t profileKbps = 0;
  int32_t profileRttMs = 0;
};
DiagContext diagContextFromViewer(const ViewerConnectionFacts& facts);
// From a session's controller (null: the initial context).
DiagContext diagContextFromViewer(viewer::ViewerController* controller);

struct DiagnosticReportInput {
  std::string source;  // "manual_host" or "manual_viewer"
  std::string role;    // "host" or "viewer"
  std::string message;
  std::string deviceId;
  std::string deviceName;
  std::string platform = "linux";
  std::string osVersion;
  std::string appVersion = "1.0.26";
  int32_t build = 585;
  std::string route;
  int32_t profileTier = -1;
  double bitrateMbps = -1.0;
  double rttMs = -1.0;
};

struct DiagnosticReport {
  nlohmann::json metadata;
  std::string attachmentName;
  std::string attachmentText;
};

inline constexpr uint64_t kLogTailBytes = 524288;
inline constexpr const char* kDefaultReportMessage = "Manual diagnostic report";

nlohmann::json buildDiagnosticMetadata(const DiagnosticReportInput& input,
                                       const platform::Clock& clock);
std::string buildDiagnosticText(const DiagnosticReportInput& input,
                                const std::vector<std::string>& logPaths,
                                const platform::Clock& clock);
DiagnosticReport buildDiagnosticReport(const DiagnosticReportInput& input,
                                       const std::vector<std::string>& logPaths,
                                       const platform::Clock& clock);

// The logger's three files, oldest first.
std::vector<std::string> diagnosticLogPaths();
// The last `maxBytes` of the file, split at LF, each line holding a sensitive word replaced.
// A cut tail starts in the middle of a line: that partial line is replaced too, since the
// word that marks it may lie before the cut. "" when the file cannot be read.
std::string readRedactedLogTail(const std::string& path, uint64_t maxBytes);
// `lowerLine` already ASCII-lower-cased.
[[nodiscard]] bool isSensitiveLogLine(std::string_view lowerLine);
std::string fileNamePart(const std::string& path);
// Bytes that are not UTF-8 become U+FFFD (host names may be any bytes).
std::string validUtf8(std::string_view text);

// scheme + host + ":" + port + "/api/diagnostics/reports"; https for port "443" and for every
// server beyond this machine and its network (unless QUENDIX_SIGNALING_ALLOW_PLAIN=1).
std::string diagnosticEndpoint(const std::string& host, const std::string& port);

struct ParsedEndpoint {
  bool https = false;
  std::string host;
  uint16_t port = 0;
  std::string path;
};
bool parseEndpointUrl(const std::string& url, ParsedEndpoint& out, std::string& error);

// "----QuendixDiagBoundary" + the file stamp.
std::string multipartBoundary(const platform::Clock& clock);
std::string buildMultipartBody(const DiagnosticReport& report, const std::string& boundary);

// The failure text of a finished request: "" for 2xx, else "HTTP <status> <body>".
std::string uploadStatusError(long status, const std::string& body);
// A server's answer made safe for one log line: control characters replaced, at most 512 bytes.
std::string logSafe(std::string_view text);

// The result box: caption, text and whether it is an error box.
struct ReportNotice {
  std::string caption;
  std::string text;
  bool error = false;
};
// A failure says why in a second paragraph, from the upload's (logged) error text: the server
// not reached, its refusal with the HTTP status, an address that is no report address, a
// report that could not be made. The server's own answer is never shown.
ReportNotice diagnosticNotice(bool ok, bool english, const std::string& error = {});

}  // namespace quendix::app
