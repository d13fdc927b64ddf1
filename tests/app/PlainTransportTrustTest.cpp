// The problem report and the update check against servers beyond this machine and its network:
// https with the certificate checked, never http. A plain server reached under a public name
// (curl's connect-to, so the name never leaves the machine) hears no request in clear.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include "app/DiagnosticReport.h"
#include "app/Updater.h"
#include "tools/HttpTestServer.h"
#include "ui/UIRenderer.h"

namespace quendix::app {
namespace {

using namespace std::chrono_literals;

TEST(PlainTransportTrustTest, ReportEndpointIsHttpsBeyondTheLocalNetwork) {
  EXPECT_EQ(diagnosticEndpoint("reports.example.com", "8080"),
            "https://reports.example.com:8080/api/diagnostics/reports");
  EXPECT_EQ(diagnosticEndpoint("203.0.113.9", "80"),
            "https://203.0.113.9:80/api/diagnostics/reports");
  // A development server on this machine or the local network keeps http.
  EXPECT_EQ(diagnosticEndpoint("127.0.0.1", "8080"),
            "http://127.0.0.1:8080/api/diagnostics/reports");
  EXPECT_EQ(diagnosticEndpoint("192.168.0.4", "80"),
            "http://192.168.0.4:80/api/diagnostics/reports");
}

// The plain-signaling opt-in is for a development signaling server alone: the report, the update
// check and the advertisements' web API stay encrypted beyond this machine and its network.
TEST(PlainTransportTrustTest, ThePlainSignalingOptInLeavesTheWebApisEncrypted) {
  ::setenv("QUENDIX_SIGNALING_ALLOW_PLAIN", "1", 1);
  EXPECT_EQ(diagnosticEndpoint("reports.example.com", "8080"),
            "https://reports.example.com:8080/api/diagnostics/reports");
  const struct {
    const char* host;
    const char* port;
    bool tls;
  } servers[] = {{"signal.example.com", "80", true},
                 {"203.0.113.9", "8080", true},
                 {"127.0.0.1", "8080", false},
                 {"192.168.0.4", "80", false},
                 {"127.0.0.1", "443", true}};
  for (const auto& s : servers) {
    SCOPED_TRACE(std::string(s.host) + ":" + s.port);
    EXPECT_EQ(ui::webApiNeedsTls(s.host, s.port), s.tls);
  }
  ::unsetenv("QUENDIX_SIGNALING_ALLOW_PLAIN");
}

TEST(PlainTransportTrustTest, UpdateCheckToAPublicNameNeverGoesInClear) {
  testing::HttpTestServer server([](const testing::RecordedRequest&) {
    testing::CannedReply reply;
    reply.body = "{}";
    return reply;
  });
  const std::string name = "updates.example.com";
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("qx-plain-" + std::to_string(::getpid()));
  std::mutex mutex;
  std::condition_variable changed;
  Updater::Options options;
  options.publicKey = std::string(32, 'k');
  options.downloadDirectory = folder.string();
  options.lowSpeedTime = 2s;
  options.connectTo = name + ":" + server.portText() + ":127.0.0.1:" + server.portText();
  options.stateCallback = [&](UpdaterState) {
    std::lock_guard lock(mutex);
    changed.notify_all();
  };
  Updater updater(std::move(options));
  updater.configure(name, server.portText(), 585, "stable");
  updater.checkForUpdates();
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 30s, [&] {
      const UpdaterState s = updater.state();
      return s == UpdaterState::Error || s == UpdaterState::UpToDate ||
             s == UpdaterState::Available;
    }));
  }
  EXPECT_EQ(updater.state(), UpdaterState::Error);
  EXPECT_EQ(server.requestCount(), 0u) << "the update check went to a public name over http";
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace quendix::app
