/*
 * Tests a problem report from the prompt where the user types it to the HTTP request that carries
 * it. Prompt keys are fed to a model with no window, while the report builders, log redaction,
 * endpoint parsing and multipart layout are compared with exact expected text. The upload tests
 * save settings that point at a local HttpTestServer, send a job, then inspect the recorded
 * request, the returned outcome and the captured log lines. A fake clock fixes every timestamp, so
 * names and boundaries can be written out in full. The last test covers background sending and
 * shutdown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/DiagnosticPrompt.h"
#include "app/DiagnosticReport.h"
#include "app/DiagnosticUpload.h"
#include "foundation/AppSettings.h"
#include "foundation/DeviceIdentity.h"
#include "foundation/Logger.h"
#include "platform/fake/FakeClock.h"
#include "tools/HttpTestServer.h"

namespace quendix::app {
namespace {

using namespace std::chrono_literals;
using testing::CannedReply;
using testing::HttpTestServer;
using testing::RecordedRequest;
namespace fs = std::filesystem;

constexpr int64_t kMarch1 = 1740823200000;  // 2025-03-01T10:00:00Z

// Baseline with each fact known. Tests copy it and blank out single fields, so the exact metadata
// and text expected below depend on these values.
DiagnosticReportInput sampleInput() {
  DiagnosticReportInput in;
  in.source = "manual_host";
  in.role = "host";
  in.message = "disk full";
  in.deviceId = "abc";
  in.deviceName = "box";
  in.route = "Relay";
  in.profileTier = 3;
  in.bitrateMbps = 2.5;
  in.rttMs = 42.0;
  return in;
}

// Captures log output for the lifetime of the object, storing each entry as "tag|text" so that
// tests can match on tag and message together. The sink is a single slot on the shared Logger, so
// only one of these can be in use at a time.
class LogLines {
 public:
  LogLines() {
    Logger::instance().setLevel(1);
    // The callback holds a raw this pointer and may run on whichever thread logs, hence the lock
    // around the push.
    Logger::instance().setTestSink([this](int, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::string(tag) + "|" + std::string(text));
    });
  }
  // Detaches the sink before the mutex and vector are destroyed; otherwise a later log call would
  // write into a dead object.
  ~LogLines() { Logger::instance().setTestSink(nullptr); }
  // Returns a copy, so the caller can loop over it without the lock while logging goes on.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class DiagnosticTest : public ::testing::Test {
 protected:
  // Gives each test an empty directory, named by process id so that test processes running
  // together do not share one. The home, XDG and machine data variables are pointed below it
  // before any test body runs, which keeps settings and the device id out of the real user's
  // folders.
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("quendix-diag-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("QUENDIX_MACHINE_DATA_DIR", (root_ / "machine").c_str(), 1);
    clock_.setWallMs(kMarch1);
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string writeFile(const std::string& name, const std::string& bytes) {
    const fs::path p = root_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // Saves the settings that a later sendDiagnosticReport uses to find its server, so it must run
  // before the send. The nickname "Desk" comes back as the report's deviceName. A failed ASSERT
  // here leaves only this helper, not the calling test.
  void useServer(const std::string& host, const std::string& port) {
    AppSettings settings;
    settings.data.serverHost = host;
    settings.data.serverPort = port;
    settings.data.nickname = "Desk";
    ASSERT_TRUE(settings.save());
  }
  // The result points at the fixture's env_ and clock_, so work that uses it has to finish before
  // the fixture goes. The log paths are captured by value because the default argument is a
  // temporary. The short timeout bounds the test whose server never answers.
  DiagnosticUploadConfig config(const std::vector<std::string>& logs = {}) {
    DiagnosticUploadConfig c;
    c.env = &env_;
    c.clock = &clock_;
    c.logPaths = [logs] { return logs; };
    c.timeout = 3s;
    return c;
  }

  fs::path root_;
  platform::FakeClock clock_;
  platform::FakeEnv env_;
};

platform::gui::KeyEvent key(uint32_t vk, bool ctrl = false, bool shift = false) {
  platform::gui::KeyEvent k;
  k.vk = vk;
  k.down = true;
  k.modifiers.ctrl = ctrl;
  k.modifiers.shift = shift;
  return k;
}

TEST(DiagnosticPromptTest, KeysGiveTheAnswer) {
  constexpr uint32_t kEnter = 0x0D, kEsc = 0x1B, kTab = 0x09, kBack = 0x08, kLeft = 0x25;
  {
    DiagnosticPromptModel m(true);
    m.onText("disk full");
    // Ctrl+Enter adds a CR LF to the text, while a plain Enter accepts the prompt.
    m.onKey(key(kEnter, true));
    m.onText("second line");
    m.onKey(key(kEnter));
    EXPECT_EQ(m.outcome(), DiagnosticPromptModel::Outcome::kAccepted);
    EXPECT_EQ(m.answer(), std::optional<std::string>("disk full\r\nsecond line"));
    m.onText("late");  // a closed prompt takes nothing
    EXPECT_EQ(m.text(), "disk full\r\nsecond line");
  }
  {
    DiagnosticPromptModel m(true);
    m.onText("x");
    m.onKey(key(kEsc));
    // Cancelling gives no value at all, which callers can tell apart from an accepted answer.
    EXPECT_EQ(m.answer(), std::nullopt);
    DiagnosticPromptModel closed(true);
    closed.cancel();  // the close box
    EXPECT_EQ(closed.answer(), std::nullopt);
  }
  {
    // Passing false selects the Turkish title and label. OK on an empty prompt answers with a
    // fixed English sentence, even here, rather than an empty string.
    DiagnosticPromptModel m(false);
    m.clickOk();
    EXPECT_EQ(m.answer(), std::optional<std::string>("Manual diagnostic report"));
    EXPECT_EQ(m.title(), "Hata Bildir");
    EXPECT_EQ(m.label(), "Sorunu kısaca açıklayın:");
  }
  {
    // Tab to Cancel, Enter there cancels; a pasted LF becomes CR LF; edits keep UTF-8 whole.
    DiagnosticPromptModel m(true);
    m.paste("a\nb\r\nç");
    EXPECT_EQ(m.text(), "a\r\nb\r\nç");
    // Backspace takes the two-byte "ç" whole, Left steps over the CR LF pair as one character, and
    // the second Backspace removes "b". The caret then sits between the two line breaks, which is
    // where the spaces go next.
    m.onKey(key(kBack));
    m.onKey(key(kLeft));
    m.onKey(key(kBack));
    EXPECT_EQ(m.text(), "a\r\n\r\n");
    m.onText("  ");
    EXPECT_EQ(m.text(), "a\r\n  \r\n");
    m.onKey(key(kTab));
    EXPECT_EQ(m.focus(), DiagnosticPromptModel::Focus::kOk);
    m.onKey(key(kTab));
    m.onText("ignored");
    m.onKey(key(kEnter));
    EXPECT_EQ(m.outcome(), DiagnosticPromptModel::Outcome::kCancelled);
  }
  // Centres a 424 by 238 prompt in a 1001 by 801 area, with odd remainders rounded down: (1001 -
  // 424) / 2 = 288 and (801 - 238) / 2 = 281.
  const PromptPlacement p = centrePrompt(0, 0, 1001, 801, 424, 238);
  EXPECT_EQ(p.x, 288);
  EXPECT_EQ(p.y, 281);
}

TEST_F(DiagnosticTest, MetadataAndTextUnderAFixedClock) {
  const DiagnosticReport report =
      buildDiagnosticReport(sampleInput(), {(root_ / "missing.2.log").string()}, clock_);
  // The keys come out in alphabetical order because nlohmann::json keeps objects sorted.
  // metadataJson is a string that itself holds JSON, hence the escaped quotes. The fingerprint
  // joins source, role, device id and timestamp. The app version and build are literals here, so
  // changing either means editing this text and the attachment text below.
  EXPECT_EQ(
      report.metadata.dump(),
      R"({"appVersion":"1.0.26","bitrateMbps":2.5,"build":585,"deviceId":"abc","deviceName":"box",)"
      R"("eventCode":"manual_report","eventFingerprint":"manual_host:host:abc:20250301-100000",)"
      R"("message":"disk full","metadataJson":"{\"createdUtc\":\"2025-03-01T10:00:00Z\",\"manual\":true}",)"
      R"("osVersion":"","platform":"linux","profileTier":3,"role":"host","route":"Relay",)"
      R"("routeType":"Relay","rttMs":42.0,"severity":"user_report","source":"manual_host"})");
  EXPECT_EQ(report.attachmentName, "quendix-diagnostic-host-20250301-100000.log");
  // Numbers print with six decimals here, unlike the JSON's 2.5. A log that does not exist still
  // gets its heading and a placeholder line, so the reader can see that it was looked for.
  EXPECT_EQ(report.attachmentText,
            "Quendix Diagnostic Report\ntimestampUtc=2025-03-01T10:00:00Z\nsource=manual_host\n"
            "role=host\nplatform=linux\nappVersion=1.0.26\nbuild=585\ndeviceId=abc\n"
            "deviceName=box\nroute=Relay\nprofileTier=3\nbitrateMbps=2.500000\n"
            "rttMs=42.000000\nmessage=disk full\n\n\n--- missing.2.log ---\n"
            "(not found or empty)\n");

  // Unknown facts: null in the metadata, "(unknown)" in the text; a bad host name is mended.
  DiagnosticReportInput unknown = sampleInput();
  unknown.route.clear();
  // -1 marks an unknown tier, and a NaN bitrate or a negative round trip counts as unknown too.
  unknown.profileTier = -1;
  unknown.bitrateMbps = std::nan("");
  unknown.rttMs = -1.0;
  unknown.message.clear();
  unknown.deviceName = "ho\xffst";
  const nlohmann::json meta = buildDiagnosticMetadata(unknown, clock_);
  for (const char* key : {"route", "routeType", "profileTier", "bitrateMbps", "rttMs"}) {
    EXPECT_TRUE(meta[key].is_null()) << key;
  }
  // An empty message is treated differently in the two outputs: the metadata gets the default
  // sentence, the text gets "(empty)".
  EXPECT_EQ(meta["message"], "Manual diagnostic report");
  // The stray 0xFF byte becomes U+FFFD, encoded as EF BF BD. Without that, nlohmann's dump() would
  // throw on invalid UTF-8.
  EXPECT_EQ(meta["deviceName"], "ho\xef\xbf\xbdst");
  EXPECT_NO_THROW((void)meta.dump());
  const std::string text = buildDiagnosticText(unknown, {}, clock_);
  EXPECT_NE(text.find("route=(unknown)\nprofileTier=(unknown)\nbitrateMbps=(unknown)\n"
                      "rttMs=(unknown)\nmessage=(empty)\n"),
            std::string::npos);

  ViewerConnectionFacts facts;
  facts.relayRoute = true;
  // Kilobits become megabits: 2500 / 1000 = 2.5. The tier and round trip are not set, so they must
  // come out as the -1 that the builders read as unknown.
  facts.profileKbps = 2500;
  const DiagContext viewer = diagContextFromViewer(facts);
  EXPECT_EQ(viewer.route, "Relay");
  EXPECT_EQ(viewer.bitrateMbps, 2.5);
  EXPECT_EQ(viewer.profileTier, -1);
  EXPECT_EQ(viewer.rttMs, -1.0);
  EXPECT_EQ(diagContextFromUi(nullptr).route, "");
}

TEST_F(DiagnosticTest, LogTailIsCutAndRedacted) {
  // 600,000 bytes: the last 524,288 are kept, and the line the cut falls into is dropped
  // (its start, which may hold a keyword, is gone).
  std::string big = "Token=" + std::string(599993, 'x') + "\n";
  // Six bytes of "Token=", 599,993 of filler and the newline make 600,000, so 600,000 - 524,288 =
  // 75,712 bytes are cut. What remains is only filler with no keyword in it, yet it must show as
  // redacted.
  ASSERT_EQ(big.size(), 600000u);
  const std::string tail = readRedactedLogTail(writeFile("big.log", big), kLogTailBytes);
  EXPECT_EQ(tail, "[... truncated first 75712 bytes ...]\n[REDACTED sensitive log line]\n");

  // Keywords match in any letter case and inside longer words, as in "PassWord" and "RelayToken",
  // and the whole line is replaced. A line that merely ends in "bearer" stays. The last line gains
  // a newline it did not have.
  const std::string lines =
      "ok line\nuser PassWord=1\nAuthorization: Bearer abc\nends with bearer\n"
      "RelayToken x\nclipboard text\npwHash=1\nlast without newline";
  EXPECT_EQ(readRedactedLogTail(writeFile("small.log", lines), kLogTailBytes),
            "ok line\n[REDACTED sensitive log line]\n[REDACTED sensitive log line]\n"
            "ends with bearer\n[REDACTED sensitive log line]\n[REDACTED sensitive log line]\n"
            "[REDACTED sensitive log line]\nlast without newline\n");
  EXPECT_EQ(readRedactedLogTail((root_ / "none.log").string(), kLogTailBytes), "");
  // Both slash and backslash count as separators, and the later one wins.
  EXPECT_EQ(fileNamePart("/a/b\\c.log"), "c.log");
  EXPECT_EQ(fileNamePart("plain"), "plain");
}

TEST_F(DiagnosticTest, EndpointRules) {
  // errorOrHost holds the expected host when ok is true and the expected error text otherwise. The
  // port, path and https columns are checked only for URLs that parse.
  struct Case {
    const char* url;
    bool ok;
    const char* errorOrHost;
    uint16_t port;
    const char* path;
    bool https;
  };
  // These rows pin exact parsing results. A port above 65535 wraps to 16 bits (70000 - 65536 =
  // 4464), a leading space and plus sign are accepted, and a number too large to convert is an
  // error. The scheme must be lower case, while the host keeps its case.
  const Case cases[] = {
      {"http://H:8080", true, "H", 8080, "/", false},
      {"https://h.example/api?x=1", true, "h.example", 443, "/api?x=1", true},
      {"http://h", true, "h", 80, "/", false},
      {"http://H:70000/x", true, "H", 4464, "/x", false},
      {"http://H: +81/x", true, "H", 81, "/x", false},
      {"http://:8080/x", false, "endpoint host is empty", 0, "", false},
      {"http://H:/x", false, "invalid endpoint port", 0, "", false},
      {"http://H:99999999999/x", false, "invalid endpoint port", 0, "", false},
      {"HTTP://H/x", false, "endpoint must start with http:// or https://", 0, "", false},
      {"ftp://H/x", false, "endpoint must start with http:// or https://", 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ParsedEndpoint parsed;
    std::string error;
    ASSERT_EQ(parseEndpointUrl(c.url, parsed, error), c.ok);
    if (!c.ok) {
      EXPECT_EQ(error, c.errorOrHost);
      continue;
    }
    EXPECT_EQ(parsed.host, c.errorOrHost);
    EXPECT_EQ(parsed.port, c.port);
    EXPECT_EQ(parsed.path, c.path);
    EXPECT_EQ(parsed.https, c.https);
  }
  // The loopback address gets http, which is what lets the upload tests reach their local server
  // through the default endpoint.
  EXPECT_EQ(diagnosticEndpoint("h", "443"), "https://h:443/api/diagnostics/reports");
  EXPECT_EQ(diagnosticEndpoint("127.0.0.1", "8443"),
            "http://127.0.0.1:8443/api/diagnostics/reports");
}

TEST_F(DiagnosticTest, MultipartBodyBytes) {
  DiagnosticReport report;
  report.metadata = {{"a", 1}};
  report.attachmentName = "n\"x.log";
  report.attachmentText = "T";
  const std::string boundary = multipartBoundary(clock_);
  EXPECT_EQ(boundary, "----QuendixDiagBoundary20250301-100000");
  // Four dashes, 19 letters and the 15-character timestamp make 38. In the body each delimiter
  // puts two more dashes in front, and the closing one adds two behind.
  EXPECT_EQ(boundary.size(), 38u);
  EXPECT_EQ(
      buildMultipartBody(report, boundary),
      "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"metadata\"\r\n"
          "Content-Type: application/json\r\n\r\n{\"a\":1}\r\n--" +
          boundary +
          "\r\nContent-Disposition: form-data; name=\"attachment\"; "
          "filename=\"n\\\"x.log\"\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nT\r\n--" +
          boundary + "--\r\n");
}

TEST_F(DiagnosticTest, UploadSendsTheReportAndKeepsSecretsBack) {
  LogLines log;
  const std::string logFile = writeFile("quendix.log", "start\nunattended password hunter2\nend\n");
  HttpTestServer server([](const RecordedRequest&) {
    return CannedReply{201, "application/json", "{\"id\":7}"};
  });
  useServer("127.0.0.1", server.portText());
  env_.set("QUENDIX_DIAG_UPLOAD_TOKEN", "tok-SECRET-123");
  // Role comes before source. Both are strings, so swapping them would still compile.
  DiagnosticReportJob job{"host", "manual_host", "disk full\r\nsecond line", true, {}};
  const DiagnosticOutcome outcome = sendDiagnosticReport(job, config({logFile}));
  EXPECT_TRUE(outcome.ok) << outcome.error;
  EXPECT_EQ(outcome.endpoint, "http://127.0.0.1:" + server.portText() + "/api/diagnostics/reports");
  ASSERT_EQ(server.requestCount(), 1u);
  const RecordedRequest request = server.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/diagnostics/reports");
  EXPECT_EQ(request.headers.at("user-agent"), "QuendixDiagnostics/1.0");
  EXPECT_EQ(request.headers.at("content-type"),
            "multipart/form-data; boundary=----QuendixDiagBoundary20250301-100000");
  // With no Expect header, the body does not wait for a 100 Continue reply from the server.
  EXPECT_EQ(request.headers.count("expect"), 0u);
  EXPECT_EQ(request.headers.count("x-quendix-diagnostics-token"), 0u)
      << "no token in the clear to the default endpoint";

  // Rebuilds the body separately from the sender and compares it byte for byte. This works because
  // the clock stands still, the device id is loaded from the same data folder and the name is the
  // saved nickname.
  DiagnosticReportInput input;
  input.source = "manual_host";
  input.role = "host";
  input.message = "disk full\r\nsecond line";
  input.deviceId = loadOrCreateDeviceId();
  input.deviceName = "Desk";
  const std::string expected = buildMultipartBody(buildDiagnosticReport(input, {logFile}, clock_),
                                                  multipartBoundary(clock_));
  EXPECT_EQ(request.body, expected);
  // Checked separately because the expected body comes from the same builder: if redaction broke,
  // both sides would contain the password and still be equal.
  EXPECT_EQ(request.body.find("hunter2"), std::string::npos);

  // An endpoint the environment names gets the token, even over http.
  env_.set("QUENDIX_DIAG_REPORT_ENDPOINT", "http://127.0.0.1:" + server.portText() + "/in");
  ASSERT_TRUE(sendDiagnosticReport(job, config({logFile})).ok);
  ASSERT_EQ(server.requestCount(), 2u);
  EXPECT_EQ(server.requests()[1].target, "/in");
  EXPECT_EQ(server.requests()[1].headers.at("x-quendix-diagnostics-token"), "tok-SECRET-123");
  env_.set("QUENDIX_DIAG_REPORT_ENDPOINT", "");  // empty is unset

  // Neither the password nor the token may reach the application log, and each of the two sends
  // must leave exactly one success line.
  size_t reportLines = 0;
  for (const std::string& line : log.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos);
    EXPECT_EQ(line.find("tok-SECRET"), std::string::npos);
    if (line.rfind("Diagnostics|manual report role=host ok=1 endpoint=", 0) == 0) ++reportLines;
  }
  EXPECT_EQ(reportLines, 2u);
}

TEST_F(DiagnosticTest, FailedUploadsGiveTheirErrorText) {
  struct Case {
    const char* name;
    CannedReply reply;
    const char* error;
    const char* english;  // the result box's reason
    const char* turkish;
  };
  CannedReply stall;
  stall.noAnswer = true;
  // The outcome's error keeps the server's reply, line break included, while the notice shows only
  // the status code. A server that never answers runs into the config's timeout and has no status
  // to show.
  const Case cases[] = {
      {"404", CannedReply{404, "text/plain", "no route"}, "HTTP 404 no route",
       "The report server did not take it (HTTP 404).", "Rapor sunucusu kabul etmedi (HTTP 404)."},
      {"500", CannedReply{500, "text/plain", "boom\nline"}, "HTTP 500 boom\nline",
       "The report server did not take it (HTTP 500).", "Rapor sunucusu kabul etmedi (HTTP 500)."},
      {"no answer", stall, "HttpSendRequest failed", "The report server could not be reached.",
       "Rapor sunucusuna ulaşılamadı."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh for each case, so a failure line logged by an earlier case cannot satisfy this one.
    // The server is new as well, so the settings are saved again with its port.
    LogLines log;
    HttpTestServer server([&](const RecordedRequest&) { return c.reply; });
    useServer("127.0.0.1", server.portText());
    const DiagnosticOutcome outcome =
        sendDiagnosticReport({"viewer", "manual_viewer", "", false, {}}, config());
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, c.error);
    // The box says why, never with the server's own words.
    EXPECT_EQ(diagnosticNotice(false, true, outcome.error).text,
              std::string("Could not send diagnostic report.\n\n") + c.english);
    EXPECT_EQ(diagnosticNotice(false, false, outcome.error).text,
              std::string("Hata bildirimi gönderilemedi.\n\n") + c.turkish);
    bool logged = false;
    for (const std::string& line : log.lines()) {
      if (line.rfind("Diagnostics|manual report role=viewer ok=0", 0) == 0) {
        logged = true;
        EXPECT_EQ(line.find('\n'), std::string::npos) << "one line, whatever the server sent";
      }
    }
    EXPECT_TRUE(logged);
  }
  // The upper-case scheme fails parsing, so the parser's own message becomes the outcome's error.
  env_.set("QUENDIX_DIAG_REPORT_ENDPOINT", "HTTP://x/y");
  const DiagnosticOutcome bad =
      sendDiagnosticReport({"host", "manual_host", "m", true, {}}, config());
  EXPECT_EQ(bad.error, "endpoint must start with http:// or https://");
  EXPECT_EQ(diagnosticNotice(false, true, bad.error).text,
            "Could not send diagnostic report.\n\nThe report address is not valid.");
}

TEST_F(DiagnosticTest, ReportTasksPostTheirOutcomeAndAreJoinedAtShutdown) {
  // The reply depends on the message text: a body containing "slow" is left hanging, and the rest
  // get 200.
  HttpTestServer server([](const RecordedRequest& r) {
    if (r.body.find("slow") != std::string::npos) {
      CannedReply stall;
      stall.noAnswer = true;
      return stall;
    }
    return CannedReply{200, "text/plain", "ok"};
  });
  useServer("127.0.0.1", server.portText());
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::function<void()>> posted;
  // Plays the GUI thread's queue. The worker calls it to hand over a task, which waits here until
  // the test runs it.
  const auto post = [&](std::function<void()> task) {
    std::lock_guard lock(mutex);
    posted.push_back(std::move(task));
    changed.notify_all();
    return true;
  };
  // Needs no lock, since the callbacks that fill it run inside posted tasks, on the test's own
  // thread.
  std::vector<DiagnosticOutcome> outcomes;
  auto tasks = std::make_unique<BackgroundTasks>();
  DiagnosticUploadConfig slowConfig = config();
  // Far longer than the 3 seconds allowed for shutdown below, so a quick finish can only come from
  // cancelling the upload, not from its timeout.
  slowConfig.timeout = 60s;
  startDiagnosticReport(
      *tasks, {"host", "manual_host", "", true, {}}, post,
      [&](const DiagnosticOutcome& o) { outcomes.push_back(o); }, config());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return !posted.empty(); }));
  }
  posted[0]();  // what the GUI thread does
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].ok);
  EXPECT_EQ(diagnosticNotice(true, true).text, "Diagnostic report sent.");
  EXPECT_EQ(diagnosticNotice(false, false).text, "Hata bildirimi gönderilemedi.");
  EXPECT_TRUE(diagnosticNotice(false, false).error);
  // The job's empty message was replaced by the default sentence before sending.
  EXPECT_NE(server.requests()[0].body.find("Manual diagnostic report"), std::string::npos);

  startDiagnosticReport(
      *tasks, {"host", "manual_host", "slow", true, {}}, post,
      [&](const DiagnosticOutcome& o) { outcomes.push_back(o); }, slowConfig);
  // Waits until the stalled request has reached the server, so the shutdown really interrupts an
  // upload in progress.
  ASSERT_TRUE(server.waitForRequests(2, 20s));
  const auto start = std::chrono::steady_clock::now();
  // Destroying the tasks must stop the upload and join its thread. The count checked afterwards is
  // therefore final: it holds just the first report's task.
  tasks.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  std::lock_guard lock(mutex);
  EXPECT_EQ(posted.size(), 1u) << "a report stopped at shutdown posts nothing";
}

}  // namespace
}  // namespace quendix::app
