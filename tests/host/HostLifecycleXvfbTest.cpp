// Many start, rebuild, owner-leave and shutdown cycles of the host objects over real captures of
// a private two-monitor Xvfb (x264, loopback sender sockets, fake peers, the sound server's null
// sink when one runs): nothing may be left behind. QUENDIX_LIFECYCLE_CYCLES sets the count.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#else
// From the sanitizer runtime (this compiler installs no header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#define QX_HEAP_BYTES() __sanitizer_get_current_allocated_bytes()
#else
#define QX_HEAP_BYTES() \
  size_t { 0 }
#endif

#include "TwoMonitorXvfb.h"
#include "host/HostFakes.h"
#include "host/HostServer.h"
#include "platform/fake/FakeSessionLock.h"

namespace quendix::host {

struct LifecycleTestAccess {
  static void setResolution(HostServer& s, const std::string& owner) {
    std::lock_guard lock(s.sessionsMutex_);
    s.resolutionApplied_ = true;
    s.resolutionOwnerSid_ = owner;
    s.resolutionPolicyAllowed_ = true;
  }
};

namespace {

using testing::eventually;
using testing::FakeDiscovery;
using testing::FakePeer;

int entries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.' ? 1 : 0;
    closedir(d);
  }
  return n;
}

// /proc/self/fd counts the directory's own descriptor while it is read.
int descriptors() { return entries("/proc/self/fd") - 1; }
int threads() { return entries("/proc/self/task"); }

// SysV shared memory segments (XShm) this process created.
int sharedSegments() {
  std::ifstream in("/proc/sysvipc/shm");
  std::string line;
  std::getline(in, line);  // the header
  int n = 0;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    long long key = 0, id = 0, perms = 0, size = 0, cpid = 0;
    if (row >> key >> id >> perms >> size >> cpid && cpid == ::getpid()) ++n;
  }
  return n;
}

// Each cycle restarts six full-size captures: the default keeps the suite quick, the long
// runs set the count.
int cycles() {
  const char* v = std::getenv("QUENDIX_LIFECYCLE_CYCLES");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 3;
}

class HostLifecycleXvfbTest : public ::testing::Test {
 protected:
  static bool secondaryStreaming(HostServer& server, const std::string& sid) {
    bool yes = false;
    server.withSession(sid, [&](HostSession& s) { yes = s.secondaryTargets.size() == 1; });
    return yes;
  }

  // Two viewers stream; the second also takes the further display and sound; both are
  // rebuilt, the resolution owner leaves (the other is rebuilt again, further display
  // included) and the server is destroyed with its workers, captures and targets. With `log`
  // the cycle also waits for the further display's diagnostics lines.
  void cycle(CaptureApi& capture, const testing::LogCapture* log = nullptr) {
    HostServerOptions o;
    o.discovery = &discovery;
    o.timings.endpointResends = 0;
    auto server = std::make_unique<HostServer>(capture, std::move(o));
    server->lifecycleOptions.rebuildPauseMs = 0;
    server->lifecycleOptions.heartbeatIntervalMs = 20;
    server->lifecycleOptions.diagIntervalMs = 30;
    server->lifecycleHooks.sessionLock = &sessionLock;
    server->lifecycleHooks.autoLockOnDisconnect = [] { return true; };
    auto a = std::make_shared<FakePeer>();
    auto b = std::make_shared<FakePeer>();
    ASSERT_TRUE(server->createSession("a", a, {}));
    ASSERT_TRUE(server->createSession("b", b, {}));
    for (const char* id : {"a", "b"}) {
      server->startStreaming(id, false);
      server->startUdpEndpointThread(id);
    }
    bool streaming = false;
    server->withSession("b", [&](HostSession& s) { streaming = s.streaming; });
    ASSERT_TRUE(streaming);
    server->startMultiMonitor("b");
    ASSERT_EQ(b->ofType("multimonitor-active").size(), 1u);
    ASSERT_TRUE(secondaryStreaming(*server, "b"));
    server->requestAudio("b", "quendix_null");
    const bool sound = server->audioCaptureActive();
    if (log) {
      EXPECT_TRUE(eventually([&] { return log->has("[SENDER-SUMMARY scope=target sid=b disp=1]"); },
                             std::chrono::seconds(20)));
    }
    server->rebuildPipelines({"a", "b"}, {"b"});
    ASSERT_TRUE(secondaryStreaming(*server, "b"));
    LifecycleTestAccess::setResolution(*server, "a");
    server->handleSessionDisconnect("a");
    ASSERT_FALSE(b->ofType("pipeline-reset").empty());
    ASSERT_FALSE(b->ofType("resolution-state").empty());
    server->withSession("b", [&](HostSession& s) {
      streaming = s.streaming;
      // The rebuilds' preserving stops kept the request; the restarts attached it again.
      EXPECT_TRUE(s.audioRequested);
      EXPECT_EQ(s.audioAttached, sound);
    });
    ASSERT_TRUE(streaming);
    EXPECT_EQ(b->ofType("multimonitor-active").size(), 3u);
    ASSERT_TRUE(secondaryStreaming(*server, "b"));
    EXPECT_EQ(server->audioCaptureActive(), sound);
    server.reset();
  }

  FakeDiscovery discovery;
  platform::FakeSessionLock sessionLock;
};

TEST_F(HostLifecycleXvfbTest, CyclesLeaveNoThreadsOrDescriptorsBehind) {
  quendix::testing::TwoMonitorXvfb xvfb;
  ASSERT_TRUE(xvfb.ready()) << "two RandR monitors could not be set up";
  setenv("DISPLAY", xvfb.name().c_str(), 1);
  discovery.result.ok = false;
  discovery.local = "127.0.0.1";
  std::unique_ptr<CaptureApi> capture = createFlatCaptureApi();
  ASSERT_EQ(capture->CaptureListDisplays().size(), 2u);

  {
    testing::LogCapture log;
    cycle(*capture, &log);  // warm-up: process-wide singletons come into being here
  }
  ASSERT_FALSE(HasFatalFailure());
  const int baseThreads = threads();
  const int baseFds = descriptors();
  const int baseSegments = sharedSegments();
  const int n = cycles();
  // A long run measures the heap from cycle 10 on, once caches and pools have filled.
  const bool longRun = n >= 100;
  const int heapFrom = longRun ? 10 : 1;
  size_t heapBase = 0;
  for (int i = 1; i <= n; ++i) {
    SCOPED_TRACE(i);
    cycle(*capture);
    ASSERT_FALSE(HasFatalFailure());
    if (i == heapFrom) heapBase = QX_HEAP_BYTES();
    if (longRun && i % 10 == 0) {
      std::fprintf(stderr, "cycle %d: heap %zu threads %d descriptors %d segments %d\n", i,
                   QX_HEAP_BYTES(), threads(), descriptors(), sharedSegments());
    }
  }
  // What a cycle leaves on the heap does not add up (zero without the address sanitizer).
  const size_t heapEnd = QX_HEAP_BYTES();
  EXPECT_LT(heapEnd, heapBase + (size_t{1} << 20))
      << "the heap grew by " << (heapEnd - heapBase) << " bytes from cycle " << heapFrom;
  EXPECT_TRUE(eventually([&] { return threads() == baseThreads; }, std::chrono::seconds(20)))
      << threads() << " threads, " << baseThreads << " after the warm-up";
  EXPECT_TRUE(eventually([&] { return descriptors() == baseFds; }, std::chrono::seconds(20)))
      << descriptors() << " descriptors, " << baseFds << " after the warm-up";
  EXPECT_EQ(sharedSegments(), baseSegments);
  // The server's end is no viewer leaving: the workstation is never locked by it.
  EXPECT_EQ(sessionLock.locks.load(), 0);
}

}  // namespace
}  // namespace quendix::host
