// The service's end of the GUI bridge against a scripted GUI on a real socket: registration and
// its replacement, what an unregistered connection may do, the byte stream table, the answers
// reaching the service's actions, and a GUI of another user refused.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "GuiBridge.h"
#include "TempDir.h"
#include "net/ServiceMessages.h"
#include "platform/ServiceSocket.h"

namespace quendix::service {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ServiceSocket;
using Bytes = std::vector<uint8_t>;

// Puts a raw body behind a four-byte length, low byte first, without checking the body. That lets
// a test send bodies that are empty, too long or not JSON. The 21 characters of
// ["approval-response"] go out behind the bytes 21, 0, 0, 0.
Bytes frameOf(const std::string& body) {
  Bytes out;
  const auto length = static_cast<uint32_t>(body.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What the bridge asked the service to do, in order.
class Recorder {
 public:
  // The event is stored under the lock, and the lock is released before the notify, so a woken
  // waiter does not block on it straight away.
  void add(std::string event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  // True as soon as at least n events are stored, including those added before the call, and false
  // once the limit passes. More events may still follow, so a test that expects an exact list
  // compares events() as well.
  bool waitCount(size_t n, std::chrono::seconds limit = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

// Reads one frame from the service, or null when the connection ends.
json readMessage(ServiceSocket& socket, net::ServiceFrameCutter& cutter) {
  // The cutter is asked before the socket is read, because one chunk can hold several frames. What
  // is left over stays in the cutter, so a connection needs the same cutter for all its reads.
  for (;;) {
    json out;
    if (cutter.take(out) == net::ServiceFrameCutter::Result::kTaken) return out;
    Bytes chunk;
    if (socket.waitAndRead(chunk) != ServiceSocket::ReadResult::kData) return nullptr;
    cutter.append(chunk.data(), chunk.size());
  }
}

// Runs a real bridge on a socket in a temporary folder and turns each action into one line of
// text, so a test can compare what was asked for and in which order. The callbacks capture this
// and write to events_, so the bridge has to go before the recorder does.
class GuiBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty()) << "no temporary folder";
    root_ = temp_.path();
    path_ = (root_ / "QuendixViewer.Broker.Gui.v1").string();
    GuiBridge::Actions actions;
    actions.onRegistered = [this](int64_t pid) {
      events_.add("registered " + std::to_string(pid));
    };
    actions.onApprovalResponse = [this](const net::ApprovalResponseMessage& r) {
      // The permissions are part of the text, so an approval with video but no audio reads "answer
      // R1 approve video".
      events_.add("answer " + r.requestId + (r.approve ? " approve" : " reject") +
                  (r.permissions.audioAllowed ? " audio" : "") +
                  (r.permissions.videoAllowed ? " video" : ""));
    };
    actions.onSessionControl = [this](const net::SessionControlMessage& c) {
      events_.add("control " + c.sessionId + " " + c.action);
    };
    actions.onQueryPresence = [this](std::vector<std::string> codes) {
      events_.add("presence " + std::to_string(codes.size()));
    };
    actions.onUpdateSharedConfig = [this] { events_.add("config"); };
    bridge_ = std::make_unique<GuiBridge>(std::move(actions), path_);
    std::string error;
    ASSERT_TRUE(bridge_->start(error)) << error;
  }
  void TearDown() override { bridge_.reset(); }

  // Only connects. The connection does not count as the GUI until the caller writes a register
  // frame on it.
  std::unique_ptr<ServiceSocket> connectGui() {
    int err = 0;
    auto socket = ServiceSocket::connect(path_, err, platform::PeerRule::kSameUserOrRoot);
    EXPECT_TRUE(socket) << err;
    return socket;
  }
  // Polls because the bridge notices a closed connection some time after the close, and losing a
  // GUI records no event that waitCount could wait for.
  bool waitRegistered(bool want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (bridge_->guiRegistered() == want) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  quendix::test::TempDir temp_{"qx-guibridge"};
  fs::path root_;
  std::string path_;
  Recorder events_;
  std::unique_ptr<GuiBridge> bridge_;
};

TEST_F(GuiBridgeTest, OneRegisteredGuiGetsTheMessagesAndANewOneReplacesIt) {
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(bridge_->sendToGui(net::makeServiceMessage("config-updated")));

  // A probe that connects and leaves says nothing; a connection that never registers is not
  // obeyed.
  connectGui().reset();
  auto stranger = connectGui();
  // This connection stays open to the end of the test. If its command were obeyed, "control S
  // disconnect" would show up in the event list compared below.
  ASSERT_TRUE(
      stranger->writeFrame(net::encodeServiceFrame(net::makeSessionControl("S", "disconnect"))));

  auto first = connectGui();
  ASSERT_TRUE(first->writeFrame(net::encodeServiceFrame(net::makeGuiRegister(4242))));
  ASSERT_TRUE(events_.waitCount(1));
  ASSERT_TRUE(waitRegistered(true));
  ASSERT_TRUE(bridge_->sendToGui(
      net::makeStateMessage({"123456789", "123456789", "ready", false, true, false, true})));
  net::ServiceFrameCutter firstCut;
  const json state = readMessage(*first, firstCut);
  EXPECT_EQ(net::readServiceState(state).hostStatus, "ready");

  auto second = connectGui();
  ASSERT_TRUE(second->writeFrame(net::encodeServiceFrame(net::makeGuiRegister(4343))));
  ASSERT_TRUE(events_.waitCount(2));
  // The first connection is dropped.
  EXPECT_TRUE(readMessage(*first, firstCut).is_null());
  ASSERT_TRUE(bridge_->sendToGui(net::makeApprovalDismissed("R1", "viewer-left")));
  net::ServiceFrameCutter secondCut;
  EXPECT_EQ(readMessage(*second, secondCut)["requestId"], "R1");
  // The exact list also shows that neither the probe nor the stranger caused an action.
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"registered 4242", "registered 4343"}));

  // The stranger is still connected here, so the bridge must report no GUI although a connection
  // remains.
  second.reset();
  EXPECT_TRUE(waitRegistered(false));
  EXPECT_FALSE(bridge_->sendToGui(net::makeServiceMessage("config-updated")));
}

// One stream mixes good frames with bad ones. The empty, non-JSON, array and oversized bodies must
// leave no event and must not stop the frames behind them from being read.
TEST_F(GuiBridgeTest, StreamTableReachesTheActionsExactlyOnceInOrder) {
  auto gui = connectGui();
  Bytes stream;
  auto add = [&](const Bytes& b) { stream.insert(stream.end(), b.begin(), b.end()); };
  add(net::encodeServiceFrame(net::makeGuiRegister(1)));
  add(frameOf(""));
  add(frameOf("{not json"));
  add(frameOf("[\"approval-response\"]"));
  net::ApprovalResponseMessage approve{"R1", true, {true, false, true, true}};
  add(net::encodeServiceFrame(net::makeApprovalResponse(approve)));
  // The session id is a number instead of a string and comes out empty, hence the two spaces in
  // the expected "control  toggle-video".
  add(frameOf(R"({"type":"session-control","sessionId":5,"action":"toggle-video"})"));
  // One byte over the limit. The whole body has to be skipped, or the next frame's length would be
  // read from the middle of the x's.
  add(frameOf(std::string(net::kMaxServiceBody + 1, 'x')));
  // The number among the codes is dropped, which leaves "A" and "B" and gives "presence 2".
  add(frameOf(R"({"type":"query-presence","codes":["A",1,"B"]})"));
  add(net::encodeServiceFrame(net::makeServiceMessage("update-shared-config")));
  add(frameOf(R"({"type":"approval-response","requestId":"R2","decision":"reject"})"));
  // Cut three bytes short below. If it were obeyed, a second "config" would end the list.
  const Bytes partial = frameOf(R"({"type":"update-shared-config"})");
  stream.insert(stream.end(), partial.begin(), partial.end() - 3);  // closes mid-frame
  for (size_t at = 0; at < stream.size();) {
    const size_t n = std::min<size_t>(at % 2 == 0 ? 65536 : 7, stream.size() - at);
    ASSERT_TRUE(gui->writeFrame(std::span<const uint8_t>(stream.data() + at, n)));
    at += n;
  }
  ASSERT_TRUE(events_.waitCount(6));
  gui.reset();
  ASSERT_TRUE(waitRegistered(false));
  // Six events have already arrived; the pause gives a late or repeated one time to appear before
  // the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(events_.events(), (std::vector<std::string>{"registered 1", "answer R1 approve video",
                                                        "control  toggle-video", "presence 2",
                                                        "config", "answer R2 reject"}));
}

TEST_F(GuiBridgeTest, ASecondServiceCannotTakeTheNameAndAStaleSocketIsReplaced) {
  GuiBridge other({}, path_);
  std::string error;
  EXPECT_FALSE(other.start(error));
  EXPECT_FALSE(error.empty());
  bridge_.reset();  // removes its socket
  EXPECT_FALSE(fs::exists(path_));
  {
    auto stale = ServiceSocket::listen(path_);  // leaves its file behind
  }
  // symlink_status looks at the entry itself, so the leftover socket file counts as present though
  // nobody listens on it.
  ASSERT_TRUE(fs::exists(fs::symlink_status(path_)));
  GuiBridge next({}, path_);
  EXPECT_TRUE(next.start(error)) << error;
}

TEST_F(GuiBridgeTest, AGuiOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a GUI as uid 65534";
  // Opens the folder and the socket to everyone, so that file permissions do not stop the other
  // user and the refusal has to come from the bridge.
  fs::permissions(root_, fs::perms::all);
  fs::permissions(path_, fs::perms::all);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, since a process that has given up root may no longer change it. The
    // child's exit codes 3, 4 and 5 tell the failed step apart, and _exit keeps it out of the test
    // framework's cleanup.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int err = 0;
    auto socket = ServiceSocket::connect(path_, err, platform::PeerRule::kSameUserOrRoot);
    if (!socket) ::_exit(4);
    (void)socket->writeFrame(net::encodeServiceFrame(net::makeGuiRegister(99)));
    Bytes got;
    // The service closes the connection without reading it.
    const bool lost = socket->waitAndRead(got) == ServiceSocket::ReadResult::kLost;
    ::_exit(lost ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit code means something only when the child ended by itself and not by a signal.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(bridge_->guiRegistered());
  EXPECT_TRUE(events_.events().empty());
}

}  // namespace
}  // namespace quendix::service
