/*
 * Drives both clipboard ends through a fake clipboard and checks the JSON messages they send, the
 * log lines they write and what lands on the clipboard. The viewer tests share a fixture: a copy
 * on the fake goes through the watcher to the send hook, which records the message or refuses it
 * as a closed channel would. Host texts take the other way, straight into onClipboardSync. Flags
 * in the fixture switch the channel, the peer and the connection between two copies. The checks
 * follow each copy without a wait, so they count on the fake's notification being handled before
 * setText returns. The host end gets one test of its own at the end.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "channels/ClipboardHost.h"
#include "channels/ClipboardSync.h"
#include "foundation/Logger.h"
#include "platform/fake/FakeClipboard.h"

namespace quendix::channels {
namespace {

using json = nlohmann::json;

class LogCapture {
 public:
  LogCapture() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int, std::string_view, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text);
    });
  }
  // Detaches the lambda, which holds `this`, before the mutex and the lines go away.
  ~LogCapture() {
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  int count(const std::string& needle) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos ? 1 : 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A viewer session around one ClipboardSync: a fake clipboard, a channel that records what it
// took, and the peer and connection flags.
class ClipboardSyncTest : public ::testing::Test {
 protected:
  // Connects before the watcher starts, so every test body begins with a live session. The hooks
  // read the fixture's flags at call time, which lets a test change them midway.
  ClipboardSyncTest() {
    ClipboardSyncHooks hooks;
    hooks.send = [this](const json& m) {
      std::lock_guard lock(mutex);
      // False is the hook's answer for a closed channel; the tests below expect such a text to be
      // parked.
      if (!channelOpen) return false;
      sent.push_back(m);
      return true;
    };
    hooks.hasPeer = [this] { return hasPeer; };
    hooks.connected = [this] { return connected; };
    hooks.onClipboardText = [this](const std::string& t) { delivered.push_back(t); };
    sync = std::make_unique<ClipboardSync>(clipboard, hooks);
    sync->connect(true);
    sync->startClipboardWatcher();
  }

  std::vector<std::string> syncContents() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& m : sent) {
      // Leaves out the clipboard-state messages, so a test can compare texts without counting the
      // state announcements between them.
      if (m.at("type") == "clipboard-sync") out.push_back(m.at("content"));
    }
    return out;
  }
  static json syncMessage(const std::string& content) {
    return json{{"type", "clipboard-sync"}, {"content", content}};
  }

  // Members are destroyed in reverse order: `sync` goes first, while the flags, lists and mutex
  // its hooks use still exist, and the log capture goes last.
  LogCapture log;
  std::shared_ptr<platform::FakeClipboard> clipboard = std::make_shared<platform::FakeClipboard>();
  std::mutex mutex;
  std::vector<json> sent;
  std::vector<std::string> delivered;
  bool channelOpen = true;
  bool hasPeer = true;
  bool connected = true;
  std::unique_ptr<ClipboardSync> sync;
};

TEST_F(ClipboardSyncTest, SendsExactMessageOnLocalChange) {
  clipboard->setText("héllo");
  ASSERT_EQ(sent.size(), 1u);
  // The JSON library sorts object keys, so "content" comes before "type" whatever order they were
  // set in.
  EXPECT_EQ(sent[0].dump(), R"({"content":"héllo","type":"clipboard-sync"})");
  // The logged number counts bytes: "héllo" has five letters, but é takes two bytes in UTF-8,
  // which makes 6.
  EXPECT_EQ(log.count("Clipboard sent to remote: 6 chars"), 1);
}

TEST_F(ClipboardSyncTest, SizeLimitIsInclusiveInBothDirections) {
  struct Case {
    size_t bytes;
    bool passes;
  };
  // 131072 bytes is 128 KiB, the largest size that passes; one byte more is refused in both
  // directions.
  for (const Case c : {Case{131072, true}, Case{131073, false}}) {
    SCOPED_TRACE(c.bytes);
    sent.clear();
    sync->connect(true);
    clipboard->setText(std::string(c.bytes, 'a'));
    EXPECT_EQ(syncContents().size(), c.passes ? 1u : 0u);
    // Holds for the refused size too: an oversize text is dropped, not parked for a later try.
    EXPECT_FALSE(sync->hasPendingClipboard());
    // A different letter from the text just sent, so the echo rule cannot be what keeps it off the
    // clipboard.
    const std::string received(c.bytes, 'b');
    sync->onClipboardSync(syncMessage(received));
    EXPECT_EQ(clipboard->text() == received, c.passes);
  }
  EXPECT_EQ(log.count("Clipboard send skipped — oversize (131073 bytes, limit 131072)"), 1);
  EXPECT_EQ(log.count("Clipboard receive rejected — oversize (131073 bytes)"), 1);
}

TEST_F(ClipboardSyncTest, EchoRulesAndSwitchForgetsBoth) {
  // Our own write of the host's text notifies; it is not sent back.
  sync->onClipboardSync(syncMessage("from host"));
  EXPECT_EQ(clipboard->text(), "from host");
  EXPECT_EQ(delivered, std::vector<std::string>{"from host"});
  EXPECT_TRUE(syncContents().empty());
  // Copying the last sent text again sends nothing.
  clipboard->setText("mine");
  clipboard->setText("mine");
  EXPECT_EQ(syncContents(), std::vector<std::string>{"mine"});
  // The host sending our text back leaves the clipboard alone.
  clipboard->setText("other");
  // The text would read "other" with or without a write, so the write counter is what shows that
  // the clipboard was left alone.
  const int writes = clipboard->writes;
  sync->onClipboardSync(syncMessage("other"));
  EXPECT_EQ(clipboard->writes, writes);
  // A switch off and on forgets both: the same text goes again.
  sync->setClipboardSync(false);
  sync->setClipboardSync(true);
  clipboard->setText("other");
  // The second "mine" and the host's "other" added nothing; the last entry is the copy made after
  // the switch.
  EXPECT_EQ(syncContents(), (std::vector<std::string>{"mine", "other", "other"}));
  EXPECT_EQ(log.count("Clipboard toggle -> off (session)"), 1);
  EXPECT_EQ(log.count("Clipboard-state send (enabled=1) -> delivered"), 1);
}

// There is one parking place, not a queue: "second" replaces "first", and the channel's opening
// sends just the newest text.
TEST_F(ClipboardSyncTest, ParkedTextNewestWins) {
  clipboard->setText("sent");
  channelOpen = false;
  clipboard->setText("first");
  clipboard->setText("second");
  EXPECT_TRUE(sync->hasPendingClipboard());
  EXPECT_EQ(log.count("Clipboard send deferred — channel not ready (5 bytes parked)"), 1);
  channelOpen = true;
  sync->onClipboardChannelOpen();
  // Three messages: "sent" from before the channel closed, then the state, then the parked text.
  // The state goes first, so the host knows the setting before a text arrives.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].dump(), R"({"enabled":true,"type":"clipboard-state"})");
  EXPECT_EQ(sent[2].at("content"), "second");
  // 6 bytes is "second"; the deferral checked above logged the 5 bytes of "first".
  EXPECT_EQ(log.count("Clipboard flushing pending on channel open: 6 bytes"), 1);
  EXPECT_FALSE(sync->hasPendingClipboard());
  EXPECT_EQ(sync->lastSentClipboard(), "second");
}

TEST_F(ClipboardSyncTest, FailedFlushIsParkedAgain) {
  channelOpen = false;
  clipboard->setText("waiting");
  // The open notice comes while the hook still refuses, so both the state message and the parked
  // text fail to go out. The text has to survive that for the next opening.
  sync->onClipboardChannelOpen();
  EXPECT_TRUE(sync->hasPendingClipboard());
  EXPECT_EQ(log.count("Clipboard pending flush failed — re-deferred"), 1);
  EXPECT_EQ(log.count("Clipboard-state send (enabled=1) -> deferred (channel not open)"), 1);
}

TEST_F(ClipboardSyncTest, ParkedTextDroppedWhenSyncWentOff) {
  channelOpen = false;
  clipboard->setText("parked");
  sync->setClipboardSync(false);  // forgets it
  channelOpen = true;
  sync->onClipboardChannelOpen();
  // Looks at the texts alone, because opening the channel also sends a state message.
  EXPECT_TRUE(syncContents().empty());
  EXPECT_FALSE(sync->hasPendingClipboard());
}

TEST_F(ClipboardSyncTest, OffReadsNothingAndSkipsHostTexts) {
  sync->setClipboardSync(false);
  EXPECT_FALSE(sync->clipboardWatcherRunning());
  // Counted after the switch, so reads made while the watcher started do not matter. With sync
  // off, a local copy must not even be read.
  const int reads = clipboard->reads;
  clipboard->setText("ignored");
  EXPECT_EQ(clipboard->reads, reads);
  sync->onClipboardSync(syncMessage("host"));
  EXPECT_EQ(clipboard->text(), "ignored");
  EXPECT_EQ(log.count("Clipboard receive skipped — disabled for this session"), 1);
  EXPECT_EQ(clipboard->watcherCount(), 0u);
}

TEST_F(ClipboardSyncTest, NonTextAndNoPeerSendNothingAndParkNothing) {
  clipboard->setNonText();
  hasPeer = false;
  clipboard->setText("no peer");
  // The peer is back before the connection goes, so each flag is tried on its own.
  hasPeer = true;
  connected = false;
  clipboard->setText("not connected");
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(sync->hasPendingClipboard());
}

TEST_F(ClipboardSyncTest, TextWithNulIsSentUpToIt) {
  // The length is given because a string built from the bare literal would end at the NUL: 3 + 1 +
  // 3 = 7 bytes.
  clipboard->setText(std::string("abc\0def", 7));
  EXPECT_EQ(syncContents(), std::vector<std::string>{"abc"});
}

TEST_F(ClipboardSyncTest, HostilePeerContentIsMadeSafe) {
  // Wrong types and empty texts are ignored; bad UTF-8 becomes U+FFFD before it is written.
  for (const json& m :
       {json{{"type", "clipboard-sync"}}, json{{"content", 5}}, json::array(), syncMessage("")}) {
    sync->onClipboardSync(m);
  }
  EXPECT_EQ(clipboard->writes, 0);
  // The byte 0xff cannot occur in valid UTF-8. It is replaced by the three bytes of U+FFFD, so two
  // bytes come in and four are written.
  sync->onClipboardSync(syncMessage(std::string("a\xff", 2)));
  EXPECT_EQ(clipboard->text(), "a\xef\xbf\xbd");
}

TEST_F(ClipboardSyncTest, EscapedFormOverChannelLimitIsOversize) {
  // 50,000 control characters escape to 300,000 bytes: refused as oversize, never parked.
  clipboard->setText(std::string(50000, '\x01'));
  EXPECT_TRUE(sent.empty());
  EXPECT_FALSE(sync->hasPendingClipboard());
  EXPECT_EQ(log.count("Clipboard send skipped — oversize (50000 bytes, limit 131072)"), 1);
}

// An exception from the hook must not escape into the clipboard's notification. It counts like a
// refused send, so the text ends up parked.
TEST_F(ClipboardSyncTest, ThrowingSendCountsAsNotSent) {
  ClipboardSyncHooks hooks;
  hooks.send = [](const json&) -> bool { throw std::runtime_error("boom"); };
  hooks.hasPeer = [] { return true; };
  hooks.connected = [] { return true; };
  // Shares the fake with the fixture's own sync, which sees the copy as well; the check looks at
  // `other` alone.
  ClipboardSync other(clipboard, hooks);
  other.connect(true);
  other.startClipboardWatcher();
  clipboard->setText("x");
  EXPECT_TRUE(other.hasPendingClipboard());
}

// Walks one host end through its life: unwatched before the channel opens, sending while it is
// open, quiet while the viewer has sync off, sending again after that, and detached by stop().
TEST(ClipboardHostTest, FollowsViewerStateAndEchoRules) {
  auto clipboard = std::make_shared<platform::FakeClipboard>();
  std::vector<json> sent;
  ClipboardHost host(clipboard, [&](const json& m) {
    sent.push_back(m);
    return true;
  });
  clipboard->setText("before open");  // not watched yet
  EXPECT_TRUE(sent.empty());
  host.onChannelOpen();
  clipboard->setText("host text");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"content":"host text","type":"clipboard-sync"})");
  // True means the message was one for the clipboard. The file-offer further down returns false,
  // which tells the caller that it was not.
  EXPECT_TRUE(host.onMessage(json{{"type", "clipboard-sync"}, {"content", "viewer text"}}));
  EXPECT_EQ(clipboard->text(), "viewer text");
  EXPECT_EQ(sent.size(), 1u);  // no echo
  EXPECT_TRUE(host.onMessage(json{{"type", "clipboard-state"}, {"enabled", false}}));
  clipboard->setText("quiet");
  // With the viewer's state off, a text from the viewer is not written either, so "quiet" stays on
  // the clipboard.
  host.onMessage(json{{"type", "clipboard-sync"}, {"content", "ignored"}});
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(clipboard->text(), "quiet");
  EXPECT_TRUE(host.onMessage(json{{"type", "clipboard-state"}, {"enabled", true}}));
  clipboard->setText("again");
  // Two in all: "host text" and "again". The viewer's text and "quiet" added none.
  EXPECT_EQ(sent.size(), 2u);
  EXPECT_FALSE(host.onMessage(json{{"type", "file-offer"}}));
  host.stop();
  EXPECT_EQ(clipboard->watcherCount(), 0u);
}

}  // namespace
}  // namespace quendix::channels
