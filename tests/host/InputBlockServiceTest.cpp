// quendix-service and the host's input block on a private Xvfb: whatever way the process ends,
// the keyboards and mice that a block left detached come back. A start refused at the password
// file (exit 2) still puts back what an earlier run left; a service killed outright has its
// guardian put back what a block left while it ran; the unit's ExecStopPost command does it
// alone. The service tells its manager it is ready and keeps its watchdog fed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "PrivateXvfb.h"
#include "e2e/ServiceSupport.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/InputBlock.h"

namespace quendix::host {
namespace {

using testing::FakeCapture;
using testing::FakePeer;

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    ::usleep(20000);
  }
  return true;
}

class InputBlockServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb.name().empty()) GTEST_SKIP() << "Xvfb did not start";
    ASSERT_FALSE(home.path().empty());
    devices = platform::physicalInputDevices(xvfb.name());
    ASSERT_FALSE(devices.empty());
    // The service's runtime folder, as ServiceProcess sets it.
    runtime = home.path() + "/run/quendix";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(home.path() + "/run", std::filesystem::perms::owner_all);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    record = runtime + "/input-block.json";
  }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a = {"--signal", "ws://127.0.0.1:9", "--display", xvfb.name(),
                                  "--stun", "none"};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // A process that blocks the host's input into the service's record and dies without
  // unblocking.
  void leaveBlocked() {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      FakeCapture capture;
      auto s = new HostServer(capture);  // never destroyed
      s->controlsDisplay = xvfb.name();
      s->inputBlockRecordPath = record;
      s->createSession("gone", std::make_shared<FakePeer>(), ViewerPermissions{}, "gone");
      s->blockInput("gone", true);
      ::_exit(s->hostInputBlocked ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_TRUE(fileExists(record));
    ASSERT_TRUE(allActive(false));
  }

  ::testing::AssertionResult allActive(bool on) {
    for (const auto& d : devices) {
      const auto active = platform::inputDeviceActive(xvfb.name(), d.id);
      if (!active || *active != on) {
        return ::testing::AssertionFailure()
               << "device " << d.id << " \"" << d.name << "\" is "
               << (active ? (*active ? "attached" : "detached") : "unknown");
      }
    }
    return ::testing::AssertionSuccess();
  }

  // True while another process holds the service's record lock.
  bool lockHeld() const {
    const int fd = ::open((runtime + "/input-block.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
  }

  quendix::testing::PrivateXvfb xvfb;
  service::test::TempDir home;
  std::vector<platform::InputDeviceRecord> devices;
  std::string runtime;
  std::string record;
};

TEST_F(InputBlockServiceTest, AStartRefusedAtThePasswordFilePutsTheDevicesBack) {
  leaveBlocked();
  const std::string password = home.path() + "/password";
  std::ofstream(password) << "correct horse battery\n";
  ASSERT_EQ(::chmod(password.c_str(), 0644), 0);  // readable by others: refused
  service::test::ServiceProcess service(QX_SERVICE, args({"--password-file", password}),
                                        home.path(), xvfb.name());
  ASSERT_TRUE(service.started());
  EXPECT_EQ(service.waitExit(std::chrono::seconds(30)), 2);
  EXPECT_TRUE(eventually([&] { return allActive(true); }, std::chrono::seconds(10)))
      << allActive(true);
  EXPECT_FALSE(fileExists(record));
}

TEST_F(InputBlockServiceTest, ASigkilledServicesGuardianPutsTheDevicesBack) {
  {
    service::test::ServiceProcess service(QX_SERVICE, args({"--auto-approve"}), home.path(),
                                          xvfb.name());
    ASSERT_TRUE(service.started());
    // Past its start-up recovery: it holds the record's lock.
    ASSERT_TRUE(eventually([&] { return lockHeld(); }, std::chrono::seconds(30)));
    // A block the service holds when it dies (written as its own block writes it).
    leaveBlocked();
  }  // SIGKILL
  EXPECT_TRUE(eventually([&] { return allActive(true) && !fileExists(record); },
                         std::chrono::seconds(15)))
      << allActive(true);
}

// The unit's ExecStopPost: `--recover-input` puts back what a dead run left, and nothing else.
TEST_F(InputBlockServiceTest, RecoverInputAloneRestoresTheDevices) {
  leaveBlocked();
  std::vector<std::string> argv = {QX_SERVICE, "--recover-input", "--display", xvfb.name()};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  const std::string runtimeEnv = "XDG_RUNTIME_DIR=" + home.path() + "/run";
  const std::string homeEnv = "HOME=" + home.path();
  const std::string stateEnv = "XDG_STATE_HOME=" + home.path() + "/state";
  const std::string configEnv = "XDG_CONFIG_HOME=" + home.path() + "/config";
  std::vector<char*> env = {const_cast<char*>(runtimeEnv.c_str()),
                            const_cast<char*>(homeEnv.c_str()),
                            const_cast<char*>(stateEnv.c_str()),
                            const_cast<char*>(configEnv.c_str()), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, QX_SERVICE, nullptr, nullptr, raw.data(), env.data()), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(allActive(true));
  EXPECT_FALSE(fileExists(record));
}

// Under a service manager's watchdog the service reports ready and sends keep-alives while its
// worker is free.
TEST_F(InputBlockServiceTest, TheServiceReportsReadyAndFeedsTheWatchdog) {
  const std::string socketPath = home.path() + "/notify";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  service::test::ServiceProcess service(
      QX_SERVICE, args({"--auto-approve"}), home.path(), xvfb.name(),
      {"NOTIFY_SOCKET=" + socketPath, "WATCHDOG_USEC=600000"});
  ASSERT_TRUE(service.started());
  std::vector<std::string> received;
  // A fresh home makes the media stack build its registry first: slow on a busy machine.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int pings = 0;
  while (pings < 3 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 500) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) continue;
    received.emplace_back(buffer, static_cast<size_t>(n));
    if (received.back() == "WATCHDOG=1") ++pings;
  }
  ::close(fd);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.front(), "READY=1");
  EXPECT_EQ(pings, 3);
}

}  // namespace
}  // namespace quendix::host
