// The session menu without a display: the bar built from snapshots in both languages, every
// command through a fake controller and fake seams, and rebuild coalescing across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "foundation/Logger.h"
#include "platform/fake/FakeVideoPresenter.h"
#include "platform/gui/PopupMenu.h"
#include "viewer/ViewerControllerTestSupport.h"
#include "viewer_windows/MenuCommands.h"
#include "viewer_windows/MenuControllerAdapter.h"
#include "viewer_windows/MenuRebuild.h"
#include "viewer_windows/SessionMenu.h"

namespace quendix::viewer_windows {
namespace {

using nlohmann::json;

// These tests drive the session menu from both ends: the model built from a MenuSnapshot, and the
// commands its ids run. The model tests start from the snapshot built here, change a copy of it
// and compare the dump or single items with fixed expectations. The command tests go through
// CommandRig, which gathers what the hooks, seams and two fake controllers were asked to do into
// one list of strings. Two further tests put a real controller behind the same commands and read
// what its peer received. The last ones cover the coalescer that merges rebuild requests and the
// presenter wrapper that makes room for the menu strip.
MenuSnapshot threeDisplays() {
  MenuSnapshot s;
  MenuSnapshot::Current c;
  c.displays = {{2560, 1440}, {1920, 1080}, {1280, 1024}};
  // Zero-based, so the goldens show Screen 2, id 40101, as the checked one.
  c.activeDisplay = 1;
  c.matchResolutionOn = true;
  c.showRemoteCursor = true;
  c.clipboardSyncOn = false;
  s.current = c;
  // The goldens show the last two flags as the check marks of Block Remote Input and Blank Remote
  // Screen. With the first two false, the file transfer and remote input rows turn grey.
  s.target = MenuSnapshot::Target{true, true, true, false};
  s.audioDevices = {{"dev-a", "Speakers", true}, {"dev-b", "Hoparlör", false}};
  // Matches the second device, so its row carries the check mark and the Disabled row loses its
  // own while audio is active.
  s.audioDeviceId = "dev-b";
  s.audioActive = true;
  s.sessionKeyboardMode = 1;
  return s;
}

// Ids follow the row position from 40200, and a separator uses up a position too: the one after
// Forward Delete sits at 40203, so Num Lock is 40204. Inserting a row would shift every id after
// it. The block stands apart because the Turkish test reuses it with the grey marks added.
constexpr const char* kSendKeysEnglish =
    "    Home [40200]\n"
    "    End [40201]\n"
    "    Forward Delete [40202]\n"
    "    -\n"
    "    Num Lock [40204]\n"
    "    Scroll Lock [40205]\n"
    "    Print Scrn [40206]\n"
    "    Pause [40207]\n"
    "    Break [40208]\n"
    "    Insert [40209]\n"
    "    -\n"
    "    F10 [40211]\n"
    "    F11 [40212]\n"
    "    F12 [40213]\n"
    "    F13 [40214]\n"
    "    F14 [40215]\n"
    "    F15 [40216]\n"
    "    F16 [40217]\n";

TEST(SessionMenuModel, EnglishGolden) {
  // In the dump each level is indented by two spaces, a popup ends in " >", a separator is "-" and
  // a command shows its id in brackets. The tab before F11 appears as a backslash and a t. The
  // std::string around the first literal is needed because two plain literals cannot be joined
  // with +.
  const std::string expected = std::string(
                                   "Displays >\n"
                                   "  Screen 1 (2560x1440) [40100]\n"
                                   "  Screen 2 (1920x1080) [40101] (checked)\n"
                                   "  Screen 3 (1280x1024) [40102]\n"
                                   "  -\n"
                                   "  Match Display Resolution [40005] (checked)\n"
                                   "View >\n"
                                   "  Fullscreen\\tF11 [40001]\n"
                                   "Remote >\n"
                                   "  File Transfer [40004]\n"
                                   "  -\n"
                                   "  Disconnect [40003]\n"
                                   "  -\n"
                                   "  Send Key >\n") +
                               kSendKeysEnglish +
                               "  Send Ctrl+Alt+Del [40006]\n"
                               "  -\n"
                               "  Show Remote Cursor [40007] (checked)\n"
                               "  Block Remote Input [40008] (checked)\n"
                               "  Blank Remote Screen [40009]\n"
                               "  Clipboard Sync [40010]\n"
                               "  -\n"
                               "  Audio >\n"
                               "    Receive Audio >\n"
                               "      Disabled [40011]\n"
                               "      -\n"
                               "      Speakers (Default) [40300]\n"
                               "      Hoparlör [40301] (checked)\n"
                               "  Keyboard Mode >\n"
                               "    Translate Keys [40012]\n"
                               "    Send Key Combinations [40013] (checked)\n"
                               "Help >\n"
                               "  Report Problem [40014]\n";
  EXPECT_EQ(buildViewerMenu(threeDisplays()).describe(), expected);
}

TEST(SessionMenuModel, TurkishGoldenWithoutPermission) {
  MenuSnapshot s = threeDisplays();
  s.english = false;
  // Without file transfer permission the popup gains a row under File Transfer that explains why.
  // It has id 0 and is grey, so it cannot be chosen as a command.
  s.target = MenuSnapshot::Target{false, false, true, true};
  // The chosen device id is still "dev-b", but with audio inactive the check mark moves to the
  // Disabled row.
  s.audioActive = false;
  // With no session mode the menu falls back to mode 0, so Translate Keys is checked.
  s.sessionKeyboardMode.reset();
  std::string keys = kSendKeysEnglish;
  // Every send-key row is greyed with its popup; labels stay English.
  std::string greyedKeys;
  size_t start = 0;
  // Each line of the block has to end in a newline. On an unfinished last line find would return
  // npos, end + 1 would wrap to 0 and the loop would start over without end.
  while (start < keys.size()) {
    const size_t end = keys.find('\n', start);
    std::string line = keys.substr(start, end - start);
    // Only rows with an id get the mark: "    Home [40200]" becomes "    Home [40200] (greyed)",
    // while the separators have no bracket and stay as they are.
    if (line.find('[') != std::string::npos) line += " (greyed)";
    greyedKeys += line + "\n";
    start = end + 1;
  }
  const std::string expected = std::string(
                                   "Ekranlar >\n"
                                   "  Ekran 1 (2560x1440) [40100]\n"
                                   "  Ekran 2 (1920x1080) [40101] (checked)\n"
                                   "  Ekran 3 (1280x1024) [40102]\n"
                                   "  -\n"
                                   "  Ekran Çözünürlüğünü Eşle [40005] (checked)\n"
                                   "Görünüm >\n"
                                   "  Tam Ekran\\tF11 [40001]\n"
                                   "Uzak >\n"
                                   "  Dosya Transferi [40004] (greyed)\n"
                                   "  Karşı taraf dosya transferine izin vermiyor [0] (greyed)\n"
                                   "  -\n"
                                   "  Bağlantıyı Kes [40003]\n"
                                   "  -\n"
                                   "  Tuş Gönder > (greyed)\n") +
                               greyedKeys +
                               "  Ctrl+Alt+Del Gönder [40006] (greyed)\n"
                               "  -\n"
                               "  Uzak İmleci Göster [40007] (checked)\n"
                               "  Uzak Girişi Engelle [40008] (checked) (greyed)\n"
                               "  Uzak Ekranı Kapat [40009] (checked) (greyed)\n"
                               "  Pano Senkronizasyonu [40010]\n"
                               "  -\n"
                               "  Ses >\n"
                               "    Ses Al >\n"
                               "      Kapalı [40011] (checked)\n"
                               "      -\n"
                               "      Speakers (Varsayılan) [40300]\n"
                               "      Hoparlör [40301]\n"
                               "  Klavye Modu >\n"
                               "    Tuşları Çevir [40012] (checked)\n"
                               "    Tuş Kombinasyonlarını Gönder [40013]\n"
                               "Yardım >\n"
                               "  Hata Bildir [40014]\n";
  EXPECT_EQ(buildViewerMenu(s).describe(), expected);
}

// The Displays popup holds only the match item with one display, in multi-monitor mode, and
// without a controller (then plain).
TEST(SessionMenuModel, DisplaysPopupEdgeCases) {
  // Each case edits a copy of the three-display snapshot through change and gives the text
  // expected for the Displays popup alone.
  struct Case {
    const char* name;
    std::function<void(MenuSnapshot&)> change;
    const char* displays;
  };
  const std::vector<Case> cases = {
      {"one display", [](MenuSnapshot& s) { s.current->displays.resize(1); },
       "Displays >\n  Match Display Resolution [40005] (checked)\n"},
      {"multi-monitor", [](MenuSnapshot& s) { s.multiMonitor = true; },
       "Displays >\n  Match Display Resolution [40005] (checked)\n"},
      {"no controller", [](MenuSnapshot& s) { s.current.reset(); },
       "Displays >\n  Match Display Resolution [40005]\n"},
      {"owned by another viewer",
       [](MenuSnapshot& s) {
         s.current->displays.resize(1);
         // A non-zero width means the resolution state is known, and only then can the item turn
         // grey. Here another viewer owns the resolution, which greys it even though
         // canControlResolution is true.
         s.current->currentWidth = 1920;
         s.current->resolutionEnabled = true;
         s.current->ownerViewerName = "Bob";
         s.current->canControlResolution = true;
       },
       "Displays >\n  Match Display Resolution [40005] (checked) (greyed)\n"},
      {"owner session itself",
       [](MenuSnapshot& s) {
         s.current->displays.resize(1);
         s.current->currentWidth = 1920;
         s.current->resolutionEnabled = true;
         // This flag is what separates the case from the previous one: an owner name is set in
         // both, but the owner's own session keeps the item enabled.
         s.current->ownerSession = true;
         s.current->ownerViewerName = "Ann";
         s.current->canControlResolution = true;
       },
       "Displays >\n  Match Display Resolution [40005] (checked)\n"},
      {"host cannot change resolution",
       [](MenuSnapshot& s) {
         s.current->displays.resize(1);
         // The enabling flags are left at their defaults, so a known width alone gives a grey
         // item.
         s.current->currentWidth = 1920;
       },
       "Displays >\n  Match Display Resolution [40005] (checked) (greyed)\n"},
      {"no resolution state yet",
       [](MenuSnapshot& s) {
         s.current->displays.resize(1);
         // Differs from the previous case only in the width. Zero means that nothing is known yet,
         // and the item stays enabled.
         s.current->currentWidth = 0;
       },
       "Displays >\n  Match Display Resolution [40005] (checked)\n"},
  };
  for (const Case& c : cases) {
    // A new snapshot for every case, because the changes drop displays or the whole current
    // session and would otherwise carry over into the next one.
    MenuSnapshot s = threeDisplays();
    c.change(s);
    const std::string text = buildViewerMenu(s).describe();
    // Cuts the dump where the next popup starts. If "View >" were absent, find would give npos and
    // the whole dump would be compared, so the failure would show all of it.
    EXPECT_EQ(text.substr(0, text.find("View >")), c.displays) << c.name;
  }
}

TEST(SessionMenuModel, DisplaysPastThirtyTwoAreInert) {
  MenuSnapshot s = threeDisplays();
  // Indexes 0 to 33. The display rows come first in the popup, so a child's index equals its
  // display index: 31 gets 40100 + 31 = 40131, the last display id, and 32 and 33 get id 0.
  s.current->displays.assign(34, {800, 600});
  const auto model = buildViewerMenu(s);
  const auto& items = model.bar[0].children;
  EXPECT_EQ(items[31].id, 40131);
  EXPECT_EQ(items[31].label, "Screen 32 (800x600)");
  EXPECT_EQ(items[32].id, 0);
  EXPECT_EQ(items[33].id, 0);
  EXPECT_FALSE(items[32].choosable());
  // The send-key and audio commands keep their own ids.
  EXPECT_EQ(model.findCommand(40200)->label, "Home");
}

TEST(SessionMenuModel, NoControllerMeansPermittedAndUnchecked) {
  MenuSnapshot s;  // English, no controller, no session
  const auto model = buildViewerMenu(s);
  for (int id : {40004, 40006, 40008, 40009, 40200}) {
    // ASSERT rather than EXPECT, since the next two lines dereference the result and findCommand
    // may return null.
    ASSERT_NE(model.findCommand(id), nullptr) << id;
    // Enabled here does not mean the command will run. Chosen with a null controller, 40006 is
    // suppressed and logged, as the table in EveryCommandId shows.
    EXPECT_FALSE(model.findCommand(id)->greyed) << id;
    EXPECT_FALSE(model.findCommand(id)->checked) << id;
  }
  EXPECT_TRUE(model.findCommand(40011)->checked);  // audio off
  EXPECT_TRUE(model.findCommand(40012)->checked);  // mode 0
  EXPECT_EQ(model.bar[0].label, "Displays");
}

TEST(SessionMenuModel, KeyboardModeArgumentWinsOverSession) {
  MenuSnapshot s = threeDisplays();
  // Zero is a real mode, so the argument has to win because it is set, not because it is non-zero.
  s.keyboardModeArg = 0;  // a SubViewer bar's own session
  s.sessionKeyboardMode = 1;
  const auto model = buildViewerMenu(s);
  EXPECT_TRUE(model.findCommand(40012)->checked);
  EXPECT_FALSE(model.findCommand(40013)->checked);
}

TEST(SessionMenuModel, AudioDeviceCheckedOnlyOnExactIdWhileActive) {
  MenuSnapshot s = threeDisplays();
  // Differs from the device's id only in case, and that is enough to leave the row unchecked.
  s.audioDeviceId = "DEV-B";
  EXPECT_FALSE(buildViewerMenu(s).findCommand(40301)->checked);
  s.audioDeviceId = "dev-b";
  // A device without a name keeps its row, id and check mark and shows an empty label; no
  // substitute text is put in.
  s.audioDevices[1].name.clear();
  const auto model = buildViewerMenu(s);
  EXPECT_TRUE(model.findCommand(40301)->checked);
  EXPECT_EQ(model.findCommand(40301)->label, "");
  EXPECT_FALSE(model.findCommand(40011)->checked);
}

// --- commands

struct FakeController final : MenuController {
  bool isConnected = true;
  bool permitted = true;
  bool filesAllowed = true;
  bool match = false, cursor = false, block = false, blank = false;
  std::vector<std::string> calls;

  bool connected() const override { return isConnected; }
  bool canSendRemoteInput() const override { return permitted; }
  bool isFileTransferAllowed() const override { return filesAllowed; }
  bool matchResolutionOn() const override { return match; }
  void setMatchResolution(bool on) override { calls.push_back("setMatchResolution " + b(on)); }
  bool showRemoteCursor() const override { return cursor; }
  void setShowCursor(bool on) override { calls.push_back("setShowCursor " + b(on)); }
  bool blockRemoteInput() const override { return block; }
  void setBlockInput(bool on) override { calls.push_back("setBlockInput " + b(on)); }
  bool blankScreen() const override { return blank; }
  void setBlankScreen(bool on) override { calls.push_back("setBlankScreen " + b(on)); }
  void switchScreen(int i) override { calls.push_back("switchScreen " + std::to_string(i)); }
  // dump() writes object keys in alphabetical order, so the recorded text is stable whatever order
  // the command filled them in.
  void sendJson(const json& m) override { calls.push_back("sendJson " + m.dump()); }
  void sendSpecialKey(const std::string& k) override { calls.push_back("sendSpecialKey " + k); }
  void sendKey(bool down, uint32_t vk, const std::string& code) override {
    calls.push_back(std::string(down ? "keydown " : "keyup ") + std::to_string(vk) + " " + code);
  }
  void disconnect() override { calls.push_back("disconnect"); }
  // Returns std::string so that the calls above can append it to a literal with +.
  static std::string b(bool v) { return v ? "1" : "0"; }
};

// Stands in for all four seams at once and writes to one shared list, so the order of steps across
// different seams can be checked. The window and controller pointers it receives are ignored,
// which lets the tests leave them unset.
struct Recorder final : FileTransferWindows, ClipboardSync, RemoteAudioChoice, ProblemReport {
  // A reference to the caller's list, which must outlive the recorder.
  std::vector<std::string>& log;
  bool clipboardOn = false;
  // Audio ids count from 40300 in this order: 40300 is "a", 40301 is "b", and 40302 has no device
  // behind it.
  std::vector<Device> list{{"a", "A", true}, {"b", "B", false}};
  // If this is empty, the report command stops after the prompt and start is not called.
  std::string reportText = "it broke";
  explicit Recorder(std::vector<std::string>& l) : log(l) {}

  void closeAny() override { log.push_back("files.closeAny"); }
  void show(viewer::ViewerController*, platform::gui::Window*, bool english) override {
    log.push_back(std::string("files.show english=") + (english ? "1" : "0"));
  }
  bool on(viewer::ViewerController*) const override { return clipboardOn; }
  void set(viewer::ViewerController*, bool v) override {
    log.push_back(std::string("clipboard.set ") + (v ? "1" : "0"));
  }
  std::vector<Device> devices() const override { return list; }
  std::string chosenDeviceId() const override { return {}; }
  bool active() const override { return false; }
  void setChoice(bool active, std::string id) override {
    log.push_back(std::string("audio.setChoice ") + (active ? "1 " : "0 ") + id);
  }
  std::string prompt(platform::gui::Window*, bool english) override {
    log.push_back(std::string("report.prompt english=") + (english ? "1" : "0"));
    return reportText;
  }
  void start(platform::gui::Window*, const std::string& role, const std::string& source,
             const std::string& text, bool english, viewer::ViewerController*) override {
    log.push_back("report.start " + role + " " + source + " " + text + " " + (english ? "1" : "0"));
  }
};

// Collects log lines as "level tag text" for as long as it lives. The lock covers lines logged
// from one thread while another calls take().
class LogLines {
 public:
  LogLines() {
    Logger::instance().setLevel(1);
    Logger::instance().setTestSink([this](int level, std::string_view tag, std::string_view text) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::to_string(level) + " " + std::string(tag) + " " + std::string(text));
    });
  }
  ~LogLines() {
    // The sink holds a pointer to this object, so it has to be removed before the members are
    // destroyed.
    Logger::instance().setTestSink({});
    Logger::instance().setLevel(0);
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    // Hands over the lines and leaves the list empty in one step under the lock, so each call
    // returns only what was logged since the one before.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The two controllers are separate so that the "own." and "current." prefixes reveal which one a
// command used. Remote input, block, blank and disconnect go to the window's own; match
// resolution, cursor, screen switching and audio go to the current one. The context and hooks
// point into the rig, so it must not be copied or moved.
struct CommandRig {
  FakeController own;      // the window's session's controller
  FakeController current;  // the current session's
  std::vector<std::string> log;
  Recorder seams{log};
  MenuCommandContext ctx;
  MenuCommandHooks hooks;

  CommandRig() {
    ctx.controller = &own;
    ctx.current = &current;
    ctx.hasSession = true;
    hooks.toggleFullscreen = [this] { log.push_back("fullscreen"); };
    hooks.rebuildMenu = [this] { log.push_back("rebuild"); };
    hooks.destroySubViewers = [this] { log.push_back("destroySubViewers"); };
    hooks.closeViewerWindow = [this] { log.push_back("closeViewerWindow"); };
    hooks.setKeyboardMode = [this](int m) { log.push_back("keyboardMode " + std::to_string(m)); };
  }
  // Everything that happened, in one list: window/seam steps, then each controller's calls.
  std::vector<std::string> run(int id) {
    runMenuCommand(id, ctx, hooks, MenuSeams{&seams, &seams, &seams, &seams});
    // The lists are joined by source, not by time. "rebuild" standing before
    // "current.setMatchResolution 1" does not say that the rebuild ran first; order can be read
    // only among entries with the same origin.
    std::vector<std::string> all = log;
    for (auto& c : own.calls) all.push_back("own." + c);
    for (auto& c : current.calls) all.push_back("current." + c);
    return all;
  }
};

using Lines = std::vector<std::string>;

TEST(SessionMenuCommands, EveryCommandId) {
  struct Case {
    int id;
    std::function<void(CommandRig&)> setup;
    Lines effects;
    Lines logLines;
  };
  const auto none = [](CommandRig&) {};
  const auto denied = [](CommandRig& r) { r.own.permitted = false; };
  // Both controllers go offline, because some commands look at the own one and others at the
  // current one.
  const auto offline = [](CommandRig& r) {
    r.own.isConnected = false;
    r.current.isConnected = false;
  };
  const char* sendKeyDenied =
      "1 Capture Remote input command suppressed: send-key permission denied";
  // Each id range is tested at its edge: 40131 switches to screen 31 and 40132 does nothing, and
  // 40218 and 40302 lie just past the last key and device. Being offline has different effects.
  // File transfer stops silently, keys and Ctrl+Alt+Del log a denial, block still goes through,
  // turning audio off still clears the choice, and picking a device only rebuilds.
  const std::vector<Case> cases = {
      {40001, none, {"fullscreen"}, {}},
      {40003,
       none,
       {"files.closeAny", "destroySubViewers", "closeViewerWindow", "own.disconnect"},
       {}},
      {40003,
       [](CommandRig& r) { r.ctx.controller = nullptr; },
       {"files.closeAny", "destroySubViewers"},
       {}},
      {40004, none, {"files.show english=1"}, {}},
      {40004, offline, {}, {}},
      {40004,
       [](CommandRig& r) { r.own.filesAllowed = false; },
       {},
       {"1 Capture File Transfer command suppressed — host permission gate blocks open"}},
      {40005, none, {"rebuild", "current.setMatchResolution 1"}, {}},
      {40005, [](CommandRig& r) { r.ctx.current = nullptr; }, {}, {}},
      {40006, none, {"own.sendSpecialKey ctrl-alt-del"}, {}},
      {40006,
       denied,
       {},
       {"1 Capture Remote input command suppressed: ctrl-alt-del permission denied"}},
      {40006,
       offline,
       {},
       {"1 Capture Remote input command suppressed: ctrl-alt-del permission denied"}},
      {40006,
       [](CommandRig& r) { r.ctx.controller = nullptr; },
       {},
       {"1 Capture Remote input command suppressed: ctrl-alt-del permission denied"}},
      {40007,
       [](CommandRig& r) { r.current.cursor = true; },
       {"rebuild", "current.setShowCursor 0"},
       {}},
      // Block and blank need the permission, not the connection.
      {40008, offline, {"rebuild", "own.setBlockInput 1"}, {}},
      {40008,
       denied,
       {},
       {"1 Capture Remote input command suppressed: block-input permission denied"}},
      {40009, [](CommandRig& r) { r.own.blank = true; }, {"rebuild", "own.setBlankScreen 0"}, {}},
      {40009,
       denied,
       {},
       {"1 Capture Remote input command suppressed: blank-screen permission denied"}},
      {40010, none, {"clipboard.set 1", "rebuild"}, {}},
      {40011,
       none,
       {"audio.setChoice 0 ", "rebuild", "current.sendJson {\"type\":\"stop-audio\"}"},
       {}},
      // Not connected: nothing sent, the choice still cleared.
      {40011, offline, {"audio.setChoice 0 ", "rebuild"}, {}},
      {40012, none, {"keyboardMode 0", "rebuild"}, {}},
      {40013, none, {"keyboardMode 1", "rebuild"}, {}},
      {40013, [](CommandRig& r) { r.ctx.hasSession = false; }, {"rebuild"}, {}},
      {40014,
       none,
       {"report.prompt english=1", "report.start viewer manual_viewer it broke 1"},
       {}},
      {40014, [](CommandRig& r) { r.seams.reportText.clear(); }, {"report.prompt english=1"}, {}},
      {40100, none, {"current.switchScreen 0"}, {}},
      {40102, none, {"current.switchScreen 2"}, {}},
      {40131, none, {"current.switchScreen 31"}, {}},
      {40132, none, {}, {}},
      {40200, none, {"own.keydown 36 Home", "own.keyup 36 Home"}, {}},
      {40208, none, {"own.keydown 3 Pause", "own.keyup 3 Pause"}, {}},
      {40217, none, {"own.keydown 127 F16", "own.keyup 127 F16"}, {}},
      {40203, none, {}, {}},  // a separator row
      {40218, none, {}, {}},
      {40200, denied, {}, {sendKeyDenied}},
      {40200, offline, {}, {sendKeyDenied}},
      {40301,
       none,
       {"audio.setChoice 1 b", "rebuild",
        "current.sendJson {\"deviceId\":\"b\",\"type\":\"request-audio\"}"},
       {}},
      {40301, offline, {"rebuild"}, {}},
      {40302, none, {}, {}},
      {40002, none, {}, {}},
  };
  LogLines logs;
  for (const Case& c : cases) {
    // A new rig per case, because the recorded calls pile up and a case may switch permissions or
    // connections off.
    CommandRig rig;
    c.setup(rig);
    (void)logs.take();
    EXPECT_EQ(rig.run(c.id), c.effects) << c.id;
    // Has to come after run(), which produces the lines; the take() before it threw away anything
    // logged earlier.
    EXPECT_EQ(logs.take(), c.logLines) << c.id;
  }
}

// A real controller with a recording peer: the exact messages on the "input" channel.
class SessionMenuControllerTest : public viewer::test::ControllerFixture {};

TEST_F(SessionMenuControllerTest, SendKeyAndAudioReachTheWire) {
  openSession();
  // Drops whatever opening the session sent, so the count below covers only the three commands.
  peer().clearSent();
  ControllerMenuTarget target(*controller);
  std::vector<std::string> log;
  Recorder seams(log);
  MenuCommandContext ctx;
  ctx.controller = &target;
  ctx.current = &target;
  ctx.hasSession = true;
  const MenuSeams all{&seams, &seams, &seams, &seams};
  // The hooks are empty here and in the calls below, though both audio commands ask for a rebuild,
  // so an unset hook has to be skipped.
  runMenuCommand(40208, ctx, {}, all);  // Break
  runMenuCommand(40300, ctx, {}, all);
  runMenuCommand(40011, ctx, {}, all);
  const std::vector<std::string> sent = peer().sentOn("input");
  // Break gives a keydown and a keyup, and the audio commands one message each: 2 + 1 + 1 = 4.
  // ASSERT stops the test before the indexing below if any are missing.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0],
            R"({"altKey":false,"code":"Pause","ctrlKey":false,"keyCode":3,"metaKey":false,)"
            R"("shiftKey":false,"type":"keydown"})");
  EXPECT_EQ(sent[1],
            R"({"altKey":false,"code":"Pause","ctrlKey":false,"keyCode":3,"metaKey":false,)"
            R"("shiftKey":false,"type":"keyup"})");
  // 40300 is position 0 in the recorder's device list, whose id is "a".
  EXPECT_EQ(sent[2], R"({"deviceId":"a","type":"request-audio"})");
  EXPECT_EQ(sent[3], R"({"type":"stop-audio"})");
}

// Display items past the 32nd carry no id, so choosing "Screen 101" can never be a command:
// the id its position would have had is a send-key row.
TEST_F(SessionMenuControllerTest, ScreenPastThirtyTwoSendsNoKey) {
  openSession();
  peer().clearSent();
  MenuSnapshot s;
  s.current = MenuSnapshot::Current{};
  // Enough displays for index 100 to exist. Counted on without a limit, its id would be 40100 +
  // 100 = 40200, the Home key.
  s.current->displays.assign(120, {640, 480});
  const auto model = buildViewerMenu(s);
  // The path reads popup 0 of the bar, then child 100, counted from zero.
  const platform::gui::MenuItem* screen101 = model.at({0, 100});
  ASSERT_NE(screen101, nullptr);
  EXPECT_EQ(screen101->label, "Screen 101 (640x480)");
  EXPECT_FALSE(screen101->choosable());
  ControllerMenuTarget target(*controller);
  MenuCommandContext ctx{&target, &target, true, true, nullptr};
  // The id is 0 and both hooks and seams are empty, so the command has to return without using any
  // of them.
  runMenuCommand(screen101->id, ctx, {}, {});
  EXPECT_TRUE(peer().sentOn("input").empty());
}

TEST(SessionMenuRebuild, HundredPostsFromAWorkerGiveOneRebuild) {
  std::mutex mutex;
  std::deque<std::function<void()>> gui;  // the GUI thread's queue
  // A plain int is enough: the rebuild runs only inside posted tasks, and those run on this thread
  // in drain.
  int rebuilds = 0;
  MenuRebuildCoalescer coalescer(
      [&](std::function<void()> task) {
        std::lock_guard lock(mutex);
        gui.push_back(std::move(task));
        return true;
      },
      [&] { ++rebuilds; });
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) coalescer.request();
  });
  // All 100 requests are made before any task runs. The first one posts, and the other 99 find it
  // still pending.
  worker.join();
  auto drain = [&] {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex);
        if (gui.empty()) return;
        // The task is moved out under the lock but run after it is released. If it were run
        // inside, a task that posts again would lock the same mutex twice and hang.
        task = std::move(gui.front());
        gui.pop_front();
      }
      task();
    }
  };
  // Reading the queue without the lock is fine here because the worker has been joined.
  EXPECT_EQ(gui.size(), 1u);
  drain();
  EXPECT_EQ(rebuilds, 1);
  // Once it ran, the next request posts again.
  coalescer.request();
  drain();
  EXPECT_EQ(rebuilds, 2);
}

TEST(SessionMenuRebuild, RefusedPostLeavesNothingPending) {
  bool accept = false;
  int posts = 0;
  std::vector<std::function<void()>> queued;
  MenuRebuildCoalescer coalescer(
      [&](std::function<void()> task) {
        ++posts;
        if (accept) queued.push_back(std::move(task));
        // False tells the coalescer that the task was not queued and will not run.
        return accept;
      },
      [] {});
  coalescer.request();
  accept = true;
  coalescer.request();
  // Had the refused request stayed pending, the second one would have been merged into it and
  // posts would be 1.
  EXPECT_EQ(posts, 2);
  EXPECT_EQ(queued.size(), 1u);
}

// The presenter behind a window with the strip: the picture goes below it, the drawable grows
// by it, and a strip attached or removed takes effect with the next target.
TEST(SessionMenuStrip, PresenterPutsTheVideoAreaBelowTheStrip) {
  namespace gui = platform::gui;
  auto fake = std::make_unique<platform::FakeVideoPresenter>();
  // Ownership moves into the wrapper below, so this pointer is valid only while stripped is alive.
  platform::FakeVideoPresenter* inner = fake.get();
  auto source = std::make_shared<gui::MenuStripSource>();
  auto stripped = gui::withMenuStrip(std::move(fake), source);

  gui::BgraImage strip;
  strip.width = 640;
  strip.height = gui::kMenuBarHeight;
  // Four bytes per pixel, all of them set.
  strip.pixels.assign(640 * gui::kMenuBarHeight * 4, 0xFF);
  source->set(std::make_shared<const gui::BgraImage>(strip));

  // The caller asks for the video area alone. The wrapper adds the strip's 20 rows, so the inner
  // presenter gets 640x480.
  ASSERT_TRUE(stripped->ensureTarget(640, 460));
  // The rectangles hold edges, not sizes, so both the top and the bottom of the destination move
  // down by 20: 50 to 70 and 410 to 430. The target keeps its top at 0 and only grows, from 460 to
  // 480.
  stripped->setRects({0, 0, 1920, 1080}, {0, 50, 640, 410}, {0, 0, 640, 460});
  gui::PresentOptions options;
  gui::CursorSprite cursor;
  cursor.y = 100;
  cursor.clip = gui::VideoRect{0, 50, 640, 410};
  options.cursor = cursor;
  (void)stripped->present(options);

  EXPECT_EQ(inner->targets().back(), (gui::PixelSize{640, 480}));
  const auto rects = inner->rects().back();
  EXPECT_EQ(rects.destination, (gui::VideoRect{0, 70, 640, 430}));
  EXPECT_EQ(rects.target, (gui::VideoRect{0, 0, 640, 480}));
  const auto presented = inner->presents().back();
  EXPECT_EQ(presented.overlayStripSize, (gui::PixelSize{640, gui::kMenuBarHeight}));
  // The cursor and its clip are given in video area coordinates and move by the same 20 rows, or
  // the cursor would be drawn too high over the picture.
  EXPECT_FLOAT_EQ(presented.cursor->y, 120.0f);
  EXPECT_EQ(*presented.cursor->clip, (gui::VideoRect{0, 70, 640, 430}));

  // Detached: the strip stays until the owner sets the new (taller) video area.
  source->set(nullptr);
  (void)stripped->present({});
  // The drawable still has the strip's rows until ensureTarget is called again, so the old image
  // keeps filling them.
  EXPECT_EQ(inner->presents().back().overlayStripSize, (gui::PixelSize{640, gui::kMenuBarHeight}));
  ASSERT_TRUE(stripped->ensureTarget(640, 480));
  // The same drawable size as before, but now all of it is video: 480 asked for and nothing added.
  EXPECT_EQ(inner->targets().back(), (gui::PixelSize{640, 480}));
  // The test did not call setRects again, so the wrapper has to remember the caller's unshifted
  // rectangles and pass them on when the strip goes away.
  EXPECT_EQ(inner->rects().back().destination, (gui::VideoRect{0, 50, 640, 410}));
  (void)stripped->present({});
  EXPECT_FALSE(inner->presents().back().overlayStripSize.has_value());
}

}  // namespace
}  // namespace quendix::viewer_windows
