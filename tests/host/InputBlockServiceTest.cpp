// quendix-service and the host's input block on a private Xvfb: whatever way the process ends,
// the keyboards and mice that a block left detached come back. A start refused at the password
// file (exit 2) still puts back what an earlier run left; a service killed outright has its
// guardian put back what a block left while it ran.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace
}  // namespace quendix::host
