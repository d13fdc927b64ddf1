// The file picker: its model on a temporary folder tree (odd and hidden names, types,
// unreadable folders, the save form's answers) and its modal window on a private display,
// driven by xdotool from a thread of its own while the GUI thread waits in runFilePicker.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "PrivateXvfb.h"
#include "app/FilePicker.h"
#include "platform/gui/EventLoop.h"

namespace quendix::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

fs::path makeTempRoot(const char* name) {
  std::string pattern = (fs::temp_directory_path() / name).string() + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return pattern;
}

std::vector<std::string> names(const FilePicker& picker) {
  std::vector<std::string> out;
  for (const auto& e : picker.entries()) out.push_back(e.name);
  return out;
}

int indexOf(const FilePicker& picker, const std::string& name) {
  for (size_t i = 0; i < picker.entries().size(); ++i) {
    if (picker.entries()[i].name == name) return static_cast<int>(i);
  }
  return -1;
}

// A tree with folders, hidden names, names that are not UTF-8 or hold a line break, a pipe,
// a dangling link and files of several types.
class FilePickerModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = makeTempRoot("qx-picker");
    ASSERT_FALSE(root_.empty());
    ::setenv("HOME", root_.c_str(), 1);
    for (const char* folder : {"alpha", "Zeta", ".git", "locked"})
      fs::create_directory(root_ / folder);
    writeFile(root_ / "b.txt", "12345");
    for (const char* file : {"A.png", "c.JPG", "d.jpeg", "e.bmp", "noext", ".hidden.png",
                             "line\nbreak.png", "\xff.png", "alpha/inner.png"}) {
      writeFile(root_ / file, "x");
    }
    ASSERT_EQ(::mkfifo((root_ / "pipe.png").c_str(), 0600), 0);
    fs::create_symlink(root_ / "missing", root_ / "dangling.png");
  }
  void TearDown() override {
    if (root_.empty()) return;
    fs::permissions(root_ / "locked", fs::perms::owner_all);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  FilePickerOptions options(FilePickerMode mode) {
    FilePickerOptions o;
    o.mode = mode;
    o.title = "Pick";
    o.folder = root_.string();
    o.confirmOverwrite = [this](const std::string& name, const std::string& path) {
      asked_.push_back(name + " @ " + path);
      return overwrite_;
    };
    return o;
  }

  fs::path root_;
  bool overwrite_ = false;
  std::vector<std::string> asked_;
};

TEST(FilePickerFilterTest, PatternsAndCase) {
  const struct {
    const char* name;
    const char* patterns;
    bool match;
  } cases[] = {
      {"photo.png", "*.png;*.jpg;*.jpeg;*.bmp", true},
      {"PHOTO.JPG", "*.png;*.jpg;*.jpeg;*.bmp", true},
      {"photo.jpeg", "*.jpg", false},
      {"photo.png.txt", "*.png", false},
      {"png", "*.png", false},
      {"noext", "*.*", true},  // every file, as "All Files" means
      {"a.b", " *.x ; *.b ", true},
      {"ab.c", "a?.c", true},
      {"abc.c", "a?.c", false},
      {"x", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesFilter(c.name, c.patterns), c.match) << c.name << " / " << c.patterns;
  }
  EXPECT_EQ(FilePicker::displayName("ok \xff\n"), "ok \uFFFD\uFFFD");
}

TEST_F(FilePickerModelTest, ListingPerModeAndType) {
  const struct {
    const char* what;
    FilePickerOptions options;
    std::vector<std::string> names;
  } cases[] = {
      {"images",
       imagePickerOptions("Select Profile Picture", true),
       {"..", "alpha", "locked", "Zeta", "A.png", "c.JPG", "d.jpeg", "e.bmp", "line\nbreak.png",
        "\xff.png"}},
      {"folders",
       folderPickerOptions("Select Recording Folder", true),
       {"..", "alpha", "locked", "Zeta"}},
      {"save",
       savePickerOptions("Save Received File", "f", root_.string(), true),
       {"..", "alpha", "locked", "Zeta", "A.png", "b.txt", "c.JPG", "d.jpeg", "e.bmp",
        "line\nbreak.png", "noext", "\xff.png"}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.what);
    c.options.folder = root_.string();
    FilePicker picker(c.options);
    EXPECT_EQ(picker.folder(), root_.string());
    EXPECT_EQ(picker.error(), "");
    EXPECT_EQ(names(picker), c.names);
    EXPECT_TRUE(picker.entries()[0].isUp);
  }

  FilePicker picker(imagePickerOptions("Select Profile Picture", true));
  picker.openFolder(root_.string());
  EXPECT_EQ(picker.options().filters[0].label, "Images");
  picker.setFilter(1);
  EXPECT_EQ(picker.options().filters[1].label, "All Files");
  EXPECT_GE(indexOf(picker, "noext"), 0);
  EXPECT_EQ(picker.entries()[static_cast<size_t>(indexOf(picker, "b.txt"))].size, 5u);
  EXPECT_LT(indexOf(picker, "pipe.png"), 0);
  EXPECT_LT(indexOf(picker, "dangling.png"), 0);
}

TEST_F(FilePickerModelTest, NavigationKeepsAnAbsoluteNormalPathAndUnreadableFoldersSayWhy) {
  FilePicker picker(options(FilePickerMode::kOpen));
  picker.activate(indexOf(picker, "alpha"));
  EXPECT_EQ(picker.folder(), (root_ / "alpha").string());
  EXPECT_EQ(names(picker), (std::vector<std::string>{"..", "inner.png"}));
  picker.activate(0);
  EXPECT_EQ(picker.folder(), root_.string());
  EXPECT_TRUE(picker.openFolder(root_.string() + "//alpha/../Zeta/"));
  EXPECT_EQ(picker.folder(), (root_ / "Zeta").string());
  EXPECT_FALSE(picker.openFolder("relative/path"));

  // Missing, not a folder, and (unless root, who reads anything) without permission: the
  // folder and listing stay, the error line says why.
  std::vector<fs::path> unreadable = {root_ / "missing", root_ / "b.txt"};
  fs::permissions(root_ / "locked", fs::perms::none);
  if (::geteuid() != 0) unreadable.push_back(root_ / "locked");
  for (const fs::path& path : unreadable) {
    SCOPED_TRACE(path.string());
    ASSERT_TRUE(picker.openFolder(root_.string()));
    const auto before = names(picker);
    EXPECT_FALSE(picker.openFolder(path.string()));
    EXPECT_EQ(picker.folder(), root_.string());
    EXPECT_EQ(names(picker), before);
    EXPECT_EQ(picker.error().rfind("Cannot open folder: " + path.string() + " (", 0), 0u)
        << picker.error();
  }

  // A start folder that cannot be read still starts there, with only the way up.
  FilePickerOptions o = options(FilePickerMode::kFolder);
  o.folder = (root_ / "missing").string();
  o.english = false;
  FilePicker lost(o);
  EXPECT_EQ(lost.folder(), (root_ / "missing").string());
  EXPECT_EQ(names(lost), (std::vector<std::string>{".."}));
  EXPECT_EQ(lost.error().rfind("Klasör açılamıyor: ", 0), 0u);
  lost.up();
  EXPECT_EQ(lost.folder(), root_.string());
  EXPECT_EQ(lost.error(), "");

  // The root has no way up.
  EXPECT_TRUE(lost.openFolder("/"));
  EXPECT_EQ(lost.folder(), "/");
  EXPECT_FALSE(lost.entries().empty() ? false : lost.entries()[0].isUp);
  lost.up();
  EXPECT_EQ(lost.folder(), "/");
}

TEST_F(FilePickerModelTest, ATypedPathGoesThereOrSaysWhyNot) {
  // HOME is the tree's root.
  const struct {
    FilePickerMode mode;
    std::string typed;
    bool went;
    std::string folder;  // where the picker stands afterwards
    std::string error;   // the start of the error line
    std::optional<std::string> answer;
  } cases[] = {
      {FilePickerMode::kFolder, "alpha", true, (root_ / "alpha").string(), "", std::nullopt},
      {FilePickerMode::kFolder, " ~/Zeta/ ", true, (root_ / "Zeta").string(), "", std::nullopt},
      {FilePickerMode::kFolder, "~", true, root_.string(), "", std::nullopt},
      {FilePickerMode::kFolder, (root_ / "alpha/../Zeta").string(), true, (root_ / "Zeta").string(),
       "", std::nullopt},
      {FilePickerMode::kFolder, "nowhere", false, root_.string(),
       "This folder does not exist: " + (root_ / "nowhere").string(), std::nullopt},
      {FilePickerMode::kFolder, "b.txt", false, root_.string(),
       "Not a folder: " + (root_ / "b.txt").string(), std::nullopt},
      {FilePickerMode::kFolder, "   ", false, root_.string(), "Type a folder path", std::nullopt},
      {FilePickerMode::kOpen, "nowhere/x.png", false, root_.string(),
       "This path does not exist: " + (root_ / "nowhere/x.png").string(), std::nullopt},
      // A file while opening is the answer; while saving its name is taken.
      {FilePickerMode::kOpen, "alpha/inner.png", true, (root_ / "alpha").string(), "",
       (root_ / "alpha/inner.png").string()},
      {FilePickerMode::kSave, "alpha/inner.png", true, (root_ / "alpha").string(), "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    FilePicker picker(options(c.mode));
    EXPECT_EQ(picker.goTo(c.typed), c.went);
    EXPECT_EQ(picker.folder(), c.folder);
    if (c.error.empty()) {
      EXPECT_EQ(picker.error(), "");
    } else {
      EXPECT_EQ(picker.error().rfind(c.error, 0), 0u) << picker.error();
    }
    EXPECT_EQ(picker.result(), c.answer);
    if (c.mode == FilePickerMode::kSave && c.went) {
      EXPECT_EQ(picker.name(), "inner.png");
    }
  }
}

TEST_F(FilePickerModelTest, AFolderPickerStartsAtTheFolderSetOrItsNearestParent) {
  const struct {
    std::string start;
    std::string folder;
  } cases[] = {
      {(root_ / "alpha").string(), (root_ / "alpha").string()},
      {(root_ / "alpha" / "not-yet" / "deeper").string(), (root_ / "alpha").string()},
      {"", FilePicker(folderPickerOptions("Pick", true)).folder()},  // where it starts unasked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    FilePicker picker(folderPickerOptions("Select Recording Folder", true, c.start));
    EXPECT_EQ(picker.folder(), c.folder);
    EXPECT_EQ(picker.error(), "");
  }
}

TEST_F(FilePickerModelTest, OpenAndFolderAnswers) {
  FilePicker open(options(FilePickerMode::kOpen));
  open.accept();
  EXPECT_EQ(open.state(), FilePicker::State::kOpen);
  EXPECT_EQ(open.error(), "Select a file");
  // Enter on a folder opens it; on a file answers with its absolute path.
  open.select(indexOf(open, "alpha"));
  open.enter();
  EXPECT_EQ(open.folder(), (root_ / "alpha").string());
  open.up();
  const std::string odd = "line\nbreak.png";
  open.select(indexOf(open, odd));
  fs::remove(root_ / odd);
  open.accept();
  EXPECT_EQ(open.state(), FilePicker::State::kOpen);
  EXPECT_NE(open.error().find("The file no longer exists"), std::string::npos);
  open.select(indexOf(open, "\xff.png"));
  open.enter();
  EXPECT_EQ(open.result(), (root_ / "\xff.png").string());

  FilePicker folder(options(FilePickerMode::kFolder));
  folder.select(indexOf(folder, "Zeta"));
  folder.enter();  // opens, does not answer
  EXPECT_EQ(folder.state(), FilePicker::State::kOpen);
  EXPECT_EQ(folder.folder(), (root_ / "Zeta").string());
  folder.accept();  // nothing selected: the folder shown
  EXPECT_EQ(folder.result(), (root_ / "Zeta").string());

  FilePicker chosen(options(FilePickerMode::kFolder));
  chosen.select(indexOf(chosen, "alpha"));
  chosen.accept();  // OK with a folder selected: that folder
  EXPECT_EQ(chosen.result(), (root_ / "alpha").string());

  FilePicker cancelled(options(FilePickerMode::kFolder));
  cancelled.cancel();
  cancelled.accept();
  EXPECT_EQ(cancelled.state(), FilePicker::State::kCancelled);
  EXPECT_EQ(cancelled.result(), std::nullopt);
}

TEST_F(FilePickerModelTest, SaveNamesAndTheOverwriteQuestion) {
  const struct {
    const char* name;
    bool overwrite;
    std::optional<std::string> result;  // relative to the root
    const char* error;
    bool asked;
  } cases[] = {
      {"", false, std::nullopt, "Enter a file name", false},
      {"a/b.txt", false, std::nullopt, "This file name is not valid", false},
      {"..", false, std::nullopt, "This file name is not valid", false},
      {"bad\x01name", false, std::nullopt, "This file name is not valid", false},
      {"pipe.png", true, std::nullopt, "Cannot save over this name: pipe.png", false},
      {"new file.txt", false, "new file.txt", "", false},
      {"b.txt", false, std::nullopt, "", true},  // answered no: the picker stays
      {"b.txt", true, "b.txt", "", true},
      {"dangling.png", true, "dangling.png", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asked_.clear();
    overwrite_ = c.overwrite;
    FilePicker picker(options(FilePickerMode::kSave));
    picker.setName(c.name);
    picker.enter();
    EXPECT_EQ(picker.error(), c.error);
    EXPECT_EQ(picker.result(),
              c.result ? std::optional<std::string>((root_ / *c.result).string()) : std::nullopt);
    EXPECT_EQ(picker.state(), c.result ? FilePicker::State::kAccepted : FilePicker::State::kOpen);
    EXPECT_EQ(asked_, c.asked ? std::vector<std::string>{std::string(c.name) + " @ " +
                                                         (root_ / c.name).string()}
                              : std::vector<std::string>{});
  }

  // A folder's name goes into it; a file chosen in the list gives the name box its name.
  FilePicker picker(savePickerOptions("Save Received File", "report.pdf", root_.string(), true));
  EXPECT_EQ(picker.name(), "report.pdf");
  picker.setName("alpha");
  picker.accept();
  EXPECT_EQ(picker.folder(), (root_ / "alpha").string());
  EXPECT_EQ(picker.name(), "");
  picker.select(indexOf(picker, "inner.png"));
  EXPECT_EQ(picker.name(), "inner.png");
  picker.select(0);  // ".." leaves the name alone
  EXPECT_EQ(picker.name(), "inner.png");
}

// ---- The window, on a private display ----

void keepGlDriverLoaded() {
  for (const char* library :
       {"libGL.so.1", "libGLX_mesa.so.0", "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  }
}

class FilePickerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (xvfb_.name().empty()) GTEST_SKIP() << "Xvfb could not be started";
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdotool";
    root_ = makeTempRoot("qx-picker-window");
    ASSERT_FALSE(root_.empty());
    ::setenv("DISPLAY", xvfb_.name().c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    writeFile(root_ / "old.txt", "x");
    keepGlDriverLoaded();
    loop_ = platform::gui::EventLoop::create();
    ASSERT_NE(loop_, nullptr);
  }
  void TearDown() override {
    stopDriver();
    loop_.reset();
    if (!root_.empty()) {
      std::error_code ignored;
      fs::remove_all(root_, ignored);
    }
  }

  // On a thread of its own: waits (30 s at most) until the picker titled `title` is on
  // screen and has the keyboard, runs `then`, and gives it the xdotool `commands` in turn. A
  // picker still open 60 s later is ended by a quit, so a fault fails the test, not hangs it.
  void drive(const std::string& title, std::function<void()> then,
             std::vector<std::string> commands) {
    driver_ = std::jthread([this, title, then = std::move(then),
                            commands = std::move(commands)](std::stop_token stop) {
      const std::string xdotool = "DISPLAY=" + xvfb_.name() + " timeout 30 xdotool ";
      EXPECT_TRUE(focusNewWindow(title, stop)) << "the picker did not appear";
      if (then) then();
      for (const std::string& command : commands) {
        EXPECT_EQ(std::system((xdotool + command).c_str()), 0) << command;
      }
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      if (!stop.stop_requested()) {
        ADD_FAILURE() << "the picker is still open";
        loop_->quit(-1);
      }
    });
  }
  // Gives the keyboard to a window titled `title` that no earlier picker had. The window of
  // the picker before, still closing on a busy machine, can match the same title: focused, it
  // took this picker's keys, or vanished first and its BadWindow ended xdotool.
  bool focusNewWindow(const std::string& title, const std::stop_token& stop) {
    // Ceilings only for a picker that never comes or an xdotool that hangs: a loaded machine
    // took longer than 30 s to show one, and longer than 5 s to run one xdotool.
    const std::string xdotool = "DISPLAY=" + xvfb_.name() + " timeout 30 xdotool ";
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < deadline) {
      FILE* search = popen(
          (xdotool + "search --onlyvisible --name '^" + title + "$' 2>/dev/null").c_str(), "r");
      std::vector<std::string> found;
      char line[64];
      while (search && std::fgets(line, sizeof line, search)) {
        std::string id(line);
        while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
        if (!id.empty()) found.push_back(id);
      }
      if (search) pclose(search);
      for (const std::string& id : found) {
        if (std::find(focused_.begin(), focused_.end(), id) != focused_.end()) continue;
        if (std::system((xdotool + "windowfocus --sync " + id + " 2>/dev/null").c_str()) == 0) {
          focused_.push_back(id);
          return true;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void stopDriver() {
    driver_.request_stop();
    if (driver_.joinable()) driver_.join();
  }

  // Waits for `flag`, on the driver's thread; two minutes end the wait for one that never comes.
  static bool waitFor(const std::atomic<bool>& flag) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!flag.load()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  testing::PrivateXvfb xvfb_;
  fs::path root_;
  std::unique_ptr<platform::gui::EventLoop> loop_;
  std::jthread driver_;
  std::vector<std::string> focused_;  // the windows earlier pickers were driven in
};

TEST_F(FilePickerWindowTest, SaveTakesTheTypedNameOnEnterAndAsksBeforeReplacing) {
  FilePickerOptions options = savePickerOptions("Save Received File", "x", root_.string(), true);
  drive("Save Received File", nullptr, {"key BackSpace", "type 'report 1.txt'", "key Return"});
  EXPECT_EQ(runFilePicker(*loop_, options), (root_ / "report 1.txt").string());
  stopDriver();

  // An existing name: the question answered no keeps the picker open; Escape then cancels.
  std::atomic<int> asked{0};
  options.suggestedName = "old.txt";
  options.confirmOverwrite = [&](const std::string& name, const std::string&) {
    EXPECT_EQ(name, "old.txt");
    ++asked;
    return false;
  };
  drive("Save Received File", nullptr, {"key Return", "key Escape"});
  EXPECT_EQ(runFilePicker(*loop_, options), std::nullopt);
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(FilePickerWindowTest, ReturnGoesToTheTypedPathNotTheFolderShown) {
  fs::create_directories(root_ / "media" / "clips");
  FilePickerOptions options = folderPickerOptions("Select Recording Folder", true);
  options.folder = root_.string();
  const std::string search = "search --sync --onlyvisible --name '^Select Recording Folder$' ";
  // A click in the path bar, the rest of a path typed at its end, Return: the picker is there,
  // and a second Return answers with it. A path that is not there keeps the picker open
  // (the first Escape leaves the path bar, the second cancels).
  drive("Select Recording Folder", nullptr,
        {search + "mousemove --window %1 300 60 click 1", "type '/media/clips'", "key Return",
         "key Return"});
  EXPECT_EQ(runFilePicker(*loop_, options), (root_ / "media" / "clips").string());
  stopDriver();

  drive("Select Recording Folder", nullptr, {"type '~/media'", "key Return", "key Return"});
  EXPECT_EQ(runFilePicker(*loop_, options), (root_ / "media").string());
  stopDriver();

  drive("Select Recording Folder", nullptr,
        {"type '/no/such/folder'", "key Return", "key Return", "key Escape", "key Escape"});
  EXPECT_EQ(runFilePicker(*loop_, options), std::nullopt);
}

TEST_F(FilePickerWindowTest, ADoubleClickInThePathBarSelectsThePathToTypeOver) {
  fs::create_directories(root_ / "media" / "clips");
  FilePickerOptions options = folderPickerOptions("Select Recording Folder", true);
  options.folder = (root_ / "media").string();
  const std::string search = "search --sync --onlyvisible --name '^Select Recording Folder$' ";
  // The old path selected whole by a double click, a new one typed over it, Return: the picker
  // is there, and a second Return answers with it.
  drive("Select Recording Folder", nullptr,
        {search + "mousemove --window %1 300 60 click --repeat 2 --delay 80 1",
         "type '" + (root_ / "media" / "clips").string() + "'", "key Return", "key Return"});
  EXPECT_EQ(runFilePicker(*loop_, options), (root_ / "media" / "clips").string());
  stopDriver();

  // Ctrl+A selects it too; Backspace then empties the bar.
  drive("Select Recording Folder", nullptr,
        {search + "mousemove --window %1 300 60 click 1", "key ctrl+a", "key BackSpace", "type '~'",
         "key Return", "key Return"});
  EXPECT_EQ(runFilePicker(*loop_, options), root_.string());
}

TEST_F(FilePickerWindowTest, OpenWalksWithTheKeyboardAndEscapeCancels) {
  fs::create_directory(root_ / "pictures");
  writeFile(root_ / "pictures" / "me.png", "x");
  FilePickerOptions options = imagePickerOptions("Select Profile Picture", true);
  options.folder = root_.string();
  // Rows: "..", "pictures"; then in it "..", "me.png".
  drive("Select Profile Picture", nullptr, {"key Down Down Return Down Down Return"});
  EXPECT_EQ(runFilePicker(*loop_, options), (root_ / "pictures" / "me.png").string());
  stopDriver();

  drive("Select Profile Picture", nullptr, {"key Escape"});
  EXPECT_EQ(runFilePicker(*loop_, options), std::nullopt);
}

TEST_F(FilePickerWindowTest, TasksAndTimersRunWhileOpenAndASecondPickerIsRefused) {
  std::atomic<bool> taskRan{false};
  std::optional<std::string> second = "not asked";
  int ticks = 0;
  loop_->setTimer(0x7E570001, 10ms, [&] { ++ticks; });
  drive("Select Recording Folder",
        [&] {
          EXPECT_TRUE(loop_->post([&] {
            second = runFilePicker(*loop_, folderPickerOptions("Second", true));
            taskRan = true;
          }));
          EXPECT_TRUE(waitFor(taskRan));
        },
        {"key Escape"});
  FilePickerOptions options = folderPickerOptions("Select Recording Folder", true);
  options.folder = root_.string();
  EXPECT_EQ(runFilePicker(*loop_, options), std::nullopt);
  loop_->killTimer(0x7E570001);
  EXPECT_TRUE(taskRan.load());
  EXPECT_EQ(second, std::nullopt);
  EXPECT_GT(ticks, 0);
}

TEST_F(FilePickerWindowTest, AQuitClosesThePickerAndRunReturnsItsCode) {
  std::optional<std::string> answer = "not asked";
  bool returned = false;
  ASSERT_TRUE(loop_->post([&] {
    answer = runFilePicker(*loop_, folderPickerOptions("Select Recording Folder", true));
    returned = true;
  }));
  drive("Select Recording Folder", [&] { loop_->quit(3); }, {});
  EXPECT_EQ(loop_->run(), 3);
  EXPECT_TRUE(returned);
  EXPECT_EQ(answer, std::nullopt);
}

}  // namespace
}  // namespace quendix::app
