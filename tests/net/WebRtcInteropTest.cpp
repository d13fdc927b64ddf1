// WebRtcPeer's answering role against an independent implementation: a python3-aiortc offerer
// (tests/net/aiortc_offerer.py) that speaks JSON lines over its stdin and stdout.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <thread>

#include "net/WebRtcPeer.h"
#include "net/WebRtcTestSupport.h"

namespace quendix::net {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::LogCapture;
using test::PeerRecorder;

// The Debian interpreter carries python3-aiortc; a "python3" found first on PATH may not.
std::string pythonWithAiortc() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    std::string command = std::string(python) + " -c 'import aiortc' >/dev/null 2>&1";
    // A zero status means that the interpreter ran and the import succeeded; a missing interpreter
    // makes the shell return a nonzero status, so the loop goes on to the next name.
    if (std::system(command.c_str()) == 0) return python;
  }
  return {};
}

// Runs the script as a child process. Messages go down its stdin, and reader_ collects its stdout
// into lines_, which waitFor and waitCount search under mutex_.
class AiortcOfferer {
 public:
  bool start(const std::string& python) {
    const char* source = std::getenv("QUENDIX_SOURCE_DIR");
    std::string script =
        std::string(source != nullptr ? source : ".") + "/tests/net/aiortc_offerer.py";
    int toChild[2];
    int fromChild[2];
    if (::pipe(toChild) != 0) return false;
    if (::pipe(fromChild) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(toChild[0], 0);
      ::dup2(fromChild[1], 1);
      ::close(toChild[1]);
      ::close(fromChild[0]);
      ::execlp(python.c_str(), python.c_str(), script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    // The child's ends are closed in the parent by now. A write end kept open here would stop
    // readLines from seeing end of file when the child exits.
    write_ = toChild[1];
    read_ = fromChild[0];
    // Started after read_ is set, because the thread uses read_ without a lock.
    reader_ = std::jthread([this] { readLines(); });
    return pid_ > 0;
  }

  ~AiortcOfferer() {
    if (write_ >= 0) ::close(write_);  // the script ends at end of input
    if (pid_ > 0) {
      // waitpid returns 0 while the child still runs, so this polls for up to 100 rounds of 50 ms,
      // about 5 s. The round with i == 99 kills it, and the loop then ends.
      for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(50ms);
        if (i == 99) kill();
      }
    }
    // The child's exit ends the reader's blocking read. read_ is closed only after the join, so
    // that the thread never reads a closed descriptor.
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) ::close(read_);
  }

  void send(const json& message) {
    std::string line = message.dump() + "\n";
    // The viewer's SDP and candidate slots both send, so the lock keeps each JSON line whole even
    // when a line takes several writes.
    std::lock_guard lock(writeMutex_);
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(write_, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child is reaped here, so the destructor must not wait for this pid again.
    pid_ = -1;
  }

  // The first line that `pred` accepts.
  template <typename Pred>
  std::optional<json> waitFor(Pred pred, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    // The search covers the lines already stored, so one that came before the call still counts.
    // pred runs with mutex_ held.
    changed_.wait_for(lock, timeout, [&] {
      for (const json& line : lines_) {
        if (pred(line)) {
          found = line;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool waitCount(const std::string& type, size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock lock(mutex_);
    // Counts from the start of the child, not from this call, so earlier lines help to reach n.
    return changed_.wait_for(lock, timeout, [&] {
      size_t seen = 0;
      for (const json& line : lines_) seen += line.value("type", "") == type ? 1 : 0;
      return seen >= n;
    });
  }

 private:
  void readLines() {
    std::string buffer;
    char chunk[65536];
    for (;;) {
      ssize_t n = ::read(read_, chunk, sizeof chunk);
      if (n <= 0) break;
      // One read may end in mid-line or carry several lines, so the tail after the last line feed
      // stays in buffer for the next read.
      buffer.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buffer.find('\n')) != std::string::npos) {
        // With exceptions off, a line that is not JSON comes back as discarded; a throw that left
        // this thread would end the process.
        json line = json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        if (line.is_discarded()) continue;
        {
          std::lock_guard lock(mutex_);
          lines_.push_back(std::move(line));
        }
        changed_.notify_all();
      }
    }
  }

  pid_t pid_ = -1;
  int write_ = -1;
  int read_ = -1;
  std::mutex writeMutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<json> lines_;
  std::jthread reader_;
};

class WebRtcInteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string python = pythonWithAiortc();
    if (python.empty()) GTEST_SKIP() << "python3-aiortc is not installed";
    WebRtcPeerConfig config;
    // No STUN server and only the loopback address, so the test needs no outside network.
    config.stunServers = {};
    config.localAddresses = {"127.0.0.1"};
    viewer = std::make_unique<WebRtcPeer>(false, config);
    log.attach(*viewer);
    viewer->onLocalSdp = [this](const std::string& sdp) {
      offerer.send({{"type", "answer"}, {"sdp", sdp}});
    };
    viewer->onIceCandidate = [this](const std::string& text) {
      json candidate = json::parse(text);
      candidate["type"] = "candidate";
      offerer.send(candidate);
    };
    ASSERT_TRUE(offerer.start(python));
    auto offer = offerer.waitFor([](const json& l) { return l.value("type", "") == "offer"; });
    ASSERT_TRUE(offer.has_value());
    ASSERT_TRUE(viewer->createPeerConnection());
    EXPECT_EQ(viewer->handleOffer((*offer)["sdp"].get<std::string>()), "");
    ASSERT_TRUE(log.waitOpenAll(30s));
    // The viewer's channels being open does not show that the script has seen its own open, and
    // the tests send in both directions.
    ASSERT_TRUE(offerer.waitCount("open", 6));
  }
  // The viewer's slots write to offerer and log, so the viewer goes first.
  void TearDown() override { viewer.reset(); }

  LogCapture lines;
  PeerRecorder log;
  AiortcOfferer offerer;  // declared before the peer, so it outlives the peer's slots
  std::unique_ptr<WebRtcPeer> viewer;
};

TEST_F(WebRtcInteropTest, ChannelsOpenAndCarryTextBinaryAndALargeClipboardText) {
  // 5 greetings on the JSON channels, 3 binary ones, the clipboard text; the text on
  // "encoded-video" and the bytes on "input", "control-recovery" and "clipboard" reach no slot.
  ASSERT_TRUE(log.waitMessages(9, 30s));
  // Leaves time for a surplus message, which the exact count below would then catch.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.messages.size(), 9u);
    std::map<std::string, int> texts;
    std::map<std::string, int> binaries;
    for (const PeerRecorder::Message& m : log.messages) {
      if (m.binary) {
        ++binaries[m.channel];
        EXPECT_EQ(m.bytes.size(), 100u);
      } else if (m.json.value("type", "") == "clipboard-sync") {
        EXPECT_EQ(m.channel, "clipboard");
        EXPECT_EQ(m.json["text"].get<std::string>().size(), 131072u);
      } else {
        ++texts[m.channel];
        EXPECT_EQ(m.json["label"], m.channel);
      }
    }
    // The large clipboard text is not counted here: 5 texts, 3 binaries and that one make the 9.
    EXPECT_EQ(texts, (std::map<std::string, int>{{"clipboard", 1},
                                                 {"control-recovery", 1},
                                                 {"cursor-shape", 1},
                                                 {"file-transfer", 1},
                                                 {"input", 1}}));
    EXPECT_EQ(binaries, (std::map<std::string, int>{
                            {"cursor-shape", 1}, {"encoded-video", 1}, {"file-transfer", 1}}));
  }
  EXPECT_TRUE(lines.contains("Received DataChannel: bogus"));

  viewer->sendInput({{"type", "viewer-screen"}});
  viewer->sendControl({{"type", "viewer-capabilities"}});
  viewer->sendFile({{"type", "file-list"}});
  EXPECT_TRUE(
      viewer->sendClipboard({{"type", "clipboard-sync"}, {"text", std::string(60000, 'v')}}));
  EXPECT_TRUE(viewer->sendCursorShape({{"type", "cursor"}}));
  const std::vector<uint8_t> bytes(16384, 0xAB);
  EXPECT_TRUE(viewer->sendCursorShapeBinary(bytes.data(), bytes.size()));
  viewer->sendFileBinary(bytes.data(), bytes.size());
  for (const auto& [label, kind] :
       std::vector<std::pair<std::string, std::string>>{{"input", "text"},
                                                        {"control-recovery", "text"},
                                                        {"file-transfer", "text"},
                                                        {"clipboard", "text"},
                                                        {"cursor-shape", "text"},
                                                        {"cursor-shape", "binary"},
                                                        {"file-transfer", "binary"}}) {
    SCOPED_TRACE(label + " " + kind);
    // waitFor searches the whole history, so the reports may come in an order other than this one.
    EXPECT_TRUE(offerer.waitFor([&](const json& l) {
      return l.value("type", "") == "received" && l.value("label", "") == label &&
             l.value("kind", "") == kind;
    }));
  }
}

TEST_F(WebRtcInteropTest, AKilledPeerIsReportedInBoundedTime) {
  // SIGKILL leaves the script no chance to close its channels, so no goodbye reaches the viewer.
  offerer.kill();
  // libnice's keep-alive checks give up after about 48 s.
  EXPECT_TRUE(log.waitState({"disconnected", "failed"}, 90s));
}

}  // namespace
}  // namespace quendix::net
