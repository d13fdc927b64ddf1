/*
 * Exercises the local service socket end to end on real sockets: the private runtime folder,
 * listening, whole frames, wake-ups of blocked calls and the check of the peer's uid. Each test
 * moves XDG_RUNTIME_DIR to its own folder, from which the socket path is derived, and the listener
 * must exist before a client connects. Blocked calls are ended from a second thread, and a foreign
 * user is played by a forked child, which needs root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/ServiceSocket.h"

namespace quendix::platform {
namespace {

namespace fs = std::filesystem;

class ServiceSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/qx-svcsock-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // Copied before setenv, which may invalidate the pointer from getenv. The flag beside it tells
    // a variable that was unset from one that was empty, so that TearDown restores either.
    if (old != nullptr) oldRuntime_ = old;
    hadRuntime_ = old != nullptr;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override {
    if (hadRuntime_) {
      ::setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    // With an error code remove_all does not throw for a file system error out of TearDown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static unsigned modeOf(const std::string& path) {
    struct stat st {};
    // lstat looks at the path itself, so a link would show its own mode and not its target's.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
  }

  std::string root_;
  std::string oldRuntime_;
  bool hadRuntime_ = false;
};

TEST_F(ServiceSocketTest, RuntimeFolderIsPrivateAndOwned) {
  std::string error;
  const std::string dir = serviceRuntimeDirectory(&error);
  ASSERT_EQ(dir, root_ + "/quendix") << error;
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(serviceSocketPath(), dir + "/QuendixViewer.Broker.Gui.v1");

  ::chmod(dir.c_str(), 0777);
  // The folder was opened to everyone just above; asking for it again must return it and bring the
  // mode back to 0700.
  EXPECT_EQ(serviceRuntimeDirectory(), dir);
  EXPECT_EQ(modeOf(dir), 0700u);

  // A link or a file in its place is not trusted.
  fs::remove(dir);
  // The link's target is an ordinary folder of the same user, so only the link itself can be the
  // reason for the refusal.
  fs::create_directory(root_ + "/elsewhere");
  fs::create_directory_symlink(root_ + "/elsewhere", dir);
  EXPECT_EQ(serviceRuntimeDirectory(&error), "");
  EXPECT_EQ(serviceSocketPath(), "");
  fs::remove(dir);
  if (::geteuid() == 0) {
    fs::create_directory(dir);
    // Giving the folder to another uid takes root, hence the condition around this part.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    EXPECT_EQ(serviceRuntimeDirectory(&error), "");
    EXPECT_NE(error.find("not a folder of this user"), std::string::npos) << error;
  }
}

TEST_F(ServiceSocketTest, ListenMakesAPrivateSocketAndRemovesOnlyAStaleOne) {
  const std::string path = serviceSocketPath();
  ASSERT_FALSE(path.empty());
  std::string error;
  auto listener = ServiceSocket::listen(path, &error);
  ASSERT_TRUE(listener) << error;
  EXPECT_EQ(modeOf(path), 0600u);
  // A live listener keeps its name.
  EXPECT_FALSE(ServiceSocket::listen(path, &error));
  EXPECT_NE(error.find("already listens"), std::string::npos) << error;
  listener.reset();  // the file stays, nobody answers: stale
  ASSERT_TRUE(fs::exists(fs::symlink_status(path)));
  listener = ServiceSocket::listen(path, &error);
  EXPECT_TRUE(listener) << error;
  listener.reset();
  fs::remove(path);
  std::ofstream(path) << "not a socket";
  EXPECT_FALSE(ServiceSocket::listen(path, &error));
  // A refused listen must leave a file that is no socket where it was.
  EXPECT_TRUE(fs::is_regular_file(path));

  int err = 0;
  EXPECT_FALSE(ServiceSocket::connect(root_ + "/nothing", err, PeerRule::kSameUser));
  EXPECT_EQ(err, ENOENT);
}

TEST_F(ServiceSocketTest, FramesTravelWholeAndStopAndLossWakeTheReader) {
  const std::string path = serviceSocketPath();
  auto listener = ServiceSocket::listen(path);
  ASSERT_TRUE(listener);
  int err = 0;
  auto client = ServiceSocket::connect(path, err, PeerRule::kSameUser);
  ASSERT_TRUE(client) << err;
  // One thread can do both ends: the kernel completes the connection from the listener's queue,
  // before accept takes it out.
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->peerUid(), static_cast<int64_t>(::geteuid()));
  EXPECT_EQ(server->peerPid(), static_cast<int64_t>(::getpid()));
  EXPECT_EQ(client->peerUid(), static_cast<int64_t>(::geteuid()));

  // Two writers with big frames: each frame arrives whole, never interleaved.
  constexpr size_t kFrame = 3 * 1024 * 1024;
  // At 3 MiB a frame is likely to outgrow the socket buffer, so the writers need threads of their
  // own while this one drains the socket.
  std::vector<uint8_t> a(kFrame, 'a'), b(kFrame, 'b');
  std::thread w1([&] { EXPECT_TRUE(client->writeFrame(a)); });
  std::thread w2([&] { EXPECT_TRUE(client->writeFrame(b)); });
  std::vector<uint8_t> got;
  while (got.size() < 2 * kFrame) {
    // Each read appends to `got`, which is why the loop can wait for the total size.
    ASSERT_EQ(server->waitAndRead(got), ServiceSocket::ReadResult::kData);
  }
  w1.join();
  w2.join();
  ASSERT_EQ(got.size(), 2 * kFrame);
  // Either writer may go first, so the first half is compared with its own first byte and the
  // second half must start with the other letter.
  EXPECT_EQ(std::count(got.begin(), got.begin() + kFrame, got[0]),
            static_cast<std::ptrdiff_t>(kFrame));
  EXPECT_NE(got[0], got[kFrame]);

  // stop() wakes a reader that waits for bytes.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server->stop();
  });
  std::vector<uint8_t> none;
  EXPECT_EQ(server->waitAndRead(none), ServiceSocket::ReadResult::kStopped);
  stopper.join();

  // The peer going away is a loss; writing afterwards fails without a signal.
  client->shutdownAndClose();
  EXPECT_FALSE(client->writeFrame(a));
}

TEST_F(ServiceSocketTest, PeerGoneIsALossAndWriteToIt) {
  const std::string path = serviceSocketPath();
  auto listener = ServiceSocket::listen(path);
  int err = 0;
  auto client = ServiceSocket::connect(path, err, PeerRule::kSameUser);
  ASSERT_TRUE(client);
  auto server = listener->accept();
  ASSERT_TRUE(server);
  const uint8_t hello[] = {1, 2, 3};
  // Written before the client closes: bytes already sent must still be delivered, and only the
  // read after them reports the loss.
  ASSERT_TRUE(client->writeFrame(hello));
  client.reset();
  std::vector<uint8_t> got;
  EXPECT_EQ(server->waitAndRead(got), ServiceSocket::ReadResult::kData);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(server->waitAndRead(got), ServiceSocket::ReadResult::kLost);
  std::vector<uint8_t> big(1 << 20, 7);
  EXPECT_FALSE(server->writeFrame(big));  // EPIPE, not SIGPIPE

  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener->stop();
  });
  // stop() on a listener makes a blocked accept return empty.
  EXPECT_FALSE(listener->accept());
  stopper.join();
}

TEST_F(ServiceSocketTest, ListenerOfAnotherUserIsRefusedAndTheServiceSeesAForeignGui) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as uid 65534";
  const std::string shared = root_ + "/shared";
  fs::create_directory(shared);
  ::chmod(root_.c_str(), 0755);
  ::chmod(shared.c_str(), 0777);
  const std::string path = shared + "/sock";

  // A squatter of another uid serves the name: the GUI refuses it.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit so that it runs neither the fixture's TearDown nor the parent's
  // exit handlers; the exit code tells which step failed.
  if (child == 0) {
    ::close(ready[0]);
    // The group goes first, because after giving up uid 0 the process may no longer change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto listener = ServiceSocket::listen(path);
    if (!listener) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    auto peer = listener->accept();
    ::_exit(peer ? 0 : 5);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child listens. If the child exits early, its end of the pipe closes and read
  // returns 0, which fails here instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int err = 0;
  EXPECT_FALSE(ServiceSocket::connect(path, err, PeerRule::kSameUserOrRoot));
  EXPECT_EQ(err, EPERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 means that the child did accept a connection: the client refuses the peer only
  // after the socket is connected.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The socket file outlives its listener and belongs to the other uid, so it is cleared before
  // root listens on the same path.
  fs::remove(path);

  // A GUI of another uid connects to our listener: its uid is what the service checks.
  auto listener = ServiceSocket::listen(path);
  ASSERT_TRUE(listener);
  ::chmod(path.c_str(), 0666);
  const pid_t gui = ::fork();
  ASSERT_GE(gui, 0);
  if (gui == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int e = 0;
    // The service runs as root, which this client's rule accepts.
    auto s = ServiceSocket::connect(path, e, PeerRule::kSameUserOrRoot);
    ::_exit(s ? 0 : 6);
  }
  auto server = listener->accept();
  ASSERT_TRUE(server);
  EXPECT_EQ(server->peerUid(), 65534);
  EXPECT_FALSE(peerAllowed(static_cast<uid_t>(server->peerUid()), PeerRule::kSameUser));
  EXPECT_TRUE(peerAllowed(::geteuid(), PeerRule::kSameUser));
  EXPECT_TRUE(peerAllowed(0, PeerRule::kSameUserOrRoot));
  ASSERT_EQ(::waitpid(gui, &status, 0), gui);
}

}  // namespace
}  // namespace quendix::platform
