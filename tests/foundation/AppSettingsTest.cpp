/*
 * Checks how AppSettings loads, saves and shares the settings kept in settings.json. The
 * constructor already loads, so most tests plant a file first, build an AppSettings and then look
 * at its data, the log and the files left behind. A file that cannot be used gives the defaults,
 * and the next save keeps its text in settings.json.bad before replacing it. The unattended
 * password is protected on disk, and a blob that cannot be decrypted is carried along in
 * keptProtectedPassword. Other threads read through snapshot(), which copies the data under the
 * lock that load() holds.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <climits>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "foundation/AppSettings.h"
#include "foundation/ProtectedSettings.h"
#include "foundation/FailingFileWrites.h"
#include "foundation/StoreTestEnv.h"

namespace quendix {
namespace {

using AppSettingsTest = testing::StoreTestEnv;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so a
// plain file gives 0600 rather than 0100600. The struct starts zeroed, so a failed stat, already
// reported by the check, does not return stack garbage.
unsigned modeOf(const testing::fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Leaves out language, which follows the locale and has no fixed default. The checks do not stop
// at the first mismatch, so one run lists every field that differs.
void expectDefaults(const SettingsData& d) {
  EXPECT_EQ(d.serverHost, "");
  EXPECT_EQ(d.serverPort, "");
  EXPECT_EQ(d.proxyHost, "");
  EXPECT_EQ(d.proxyPort, "");
  EXPECT_FALSE(d.showRemoteCursor);
  EXPECT_FALSE(d.matchRemoteResolution);
  EXPECT_FALSE(d.multiMonitorSeparate);
  EXPECT_FALSE(d.allowRemoteResolutionChange);
  EXPECT_TRUE(d.clipboardSync);
  EXPECT_FALSE(d.blockRemoteInput);
  EXPECT_FALSE(d.audioStreaming);
  EXPECT_EQ(d.keyboardMode, 0);
  EXPECT_FALSE(d.unattendedEnabled);
  EXPECT_EQ(d.unattendedPassword, "");
  EXPECT_FALSE(d.autoLockOnDisconnect);
  EXPECT_FALSE(d.blankScreenDuringSession);
  EXPECT_EQ(d.ipWhitelist, "");
  EXPECT_FALSE(d.startWithWindows);
  EXPECT_TRUE(d.minimizeToTray);
  EXPECT_TRUE(d.autoUpdate);
  EXPECT_FALSE(d.betaChannel);
  EXPECT_EQ(d.loggingLevel, 1);
  EXPECT_FALSE(d.autoRecordSessions);
  EXPECT_EQ(d.recordingSavePath, "");
  EXPECT_EQ(d.recordingDisplayIndex, -1);
  EXPECT_EQ(d.displayNameMode, 0);
  EXPECT_EQ(d.nickname, "");
  EXPECT_EQ(d.profilePicturePath, "");
}

// LC_ALL and LC_MESSAGES come before LANG when a locale is chosen, so both are removed to let LANG
// decide.
TEST_F(AppSettingsTest, MissingFileGivesDefaultsAndTheStartUpLines) {
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  AppSettings settings;
  expectDefaults(settings.data);
  EXPECT_EQ(settings.data.language, "tr");
  ::setenv("LANG", "en_GB.UTF-8", 1);
  // The default language is worked out on each load, not once per process: the same object changes
  // from "tr" to "en" after LANG does.
  settings.load();
  EXPECT_EQ(settings.data.language, "en");

  std::string path = (dataDir() / "settings.json").string();
  EXPECT_EQ(settings.filePath(), path);
  std::vector<std::string> expected = {
      "constructor start",
      "dataDir=" + dataDir().string(),
      "filePath=" + path,
      "calling load()...",
      "load() \u2014 acquiring mutex",
      "load() \u2014 setting defaults",
      "load() \u2014 opening " + path,
      "load() \u2014 file not found, using defaults",
      "constructor done",
  };
  std::vector<std::string> seen;
  for (const auto& line : logLines()) {
    if (line.tag == "AppSettings" && line.level == 2) seen.push_back(line.text);
  }
  // The second load() logged lines of its own, so only the first nine are compared, those of the
  // constructor. The min keeps a shorter list from being padded with empty strings, which would
  // blur the failure message.
  seen.resize(std::min(seen.size(), expected.size()));
  EXPECT_EQ(seen, expected);
  EXPECT_FALSE(testing::fs::exists(dataDir()));  // loading creates nothing
}

TEST_F(AppSettingsTest, SavedFileMatchesTheGoldenFileByteForByte) {
  AppSettings settings;
  SettingsData& d = settings.data;
  // Values are moved off their defaults so that a field lost in saving shows up.
  // matchRemoteResolution, blankScreenDuringSession and recordingDisplayIndex stay at theirs. The
  // non-ASCII letters and the quotes in the nickname test the escaping.
  d.serverHost = "signal.example.test";
  d.serverPort = "8443";
  d.proxyHost = "proxy.local";
  d.proxyPort = "3128";
  d.showRemoteCursor = true;
  d.multiMonitorSeparate = true;
  d.allowRemoteResolutionChange = true;
  d.clipboardSync = false;
  d.blockRemoteInput = true;
  d.audioStreaming = true;
  d.keyboardMode = 1;
  d.unattendedEnabled = true;
  d.unattendedPassword = "Gizli—şifre";
  d.autoLockOnDisconnect = true;
  d.ipWhitelist = "10.0.0.0/8;192.168.1.5";
  d.language = "tr";
  d.startWithWindows = true;
  d.minimizeToTray = false;
  d.autoUpdate = false;
  d.betaChannel = true;
  d.loggingLevel = 2;
  d.autoRecordSessions = true;
  d.recordingSavePath = "/home/ayşe/Kayıtlar";
  d.displayNameMode = 3;
  d.nickname = "Ayşe — ofis \"A\"";
  d.profilePicturePath = "/home/ayşe/resim.png";
  ASSERT_TRUE(settings.save());

  std::string text = readFile(dataDir() / "settings.json");
  // The protected password is random; check its form, then compare the rest byte for byte.
  std::smatch blob;
  // The pattern also fixes the place of the password: last member, directly before the closing
  // brace.
  ASSERT_TRUE(std::regex_search(text, blob, std::regex("\"ENC:([A-Za-z0-9+/]+={0,2})\"\n}$")));
  // Group 1 starts after "ENC:", so the prefix stays in the text and is compared too: "ENC:abcd"
  // becomes "ENC:<blob>", the form the golden file must hold.
  std::string withoutBlob = text.substr(0, static_cast<size_t>(blob.position(1))) + "<blob>" +
                            text.substr(static_cast<size_t>(blob.position(1) + blob.length(1)));
  // QUENDIX_SOURCE_DIR must be set in the environment, since a path cannot be built from a null
  // pointer.
  std::string golden = readFile(testing::fs::path(std::getenv("QUENDIX_SOURCE_DIR")) / "tests" /
                                "data" / "stores" / "settings.golden.json");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(withoutBlob, golden);

  // Only the owner may enter the folder or read the file, which holds the protected password.
  EXPECT_EQ(modeOf(dataDir()), 0700u);
  EXPECT_EQ(modeOf(dataDir() / "settings.json"), 0600u);
  // Neither a temporary file nor a set-aside copy may remain after a normal save.
  EXPECT_FALSE(testing::fs::exists(dataDir() / "settings.json.tmp"));
  EXPECT_FALSE(testing::fs::exists(dataDir() / "settings.json.bad"));

  AppSettings reread;
  EXPECT_EQ(reread.data.unattendedPassword, "Gizli—şifre");
  EXPECT_EQ(reread.data.nickname, d.nickname);
  EXPECT_EQ(reread.data.recordingDisplayIndex, -1);
  // Every other field survives the round trip (the blobs differ by their random nonce).
  SettingsData a = reread.data;
  SettingsData b = d;
  // The password was compared in clear above. It is emptied here because protecting the same text
  // twice gives two different blobs.
  a.unattendedPassword.clear();
  b.unattendedPassword.clear();
  EXPECT_EQ(settingsToJson(a), settingsToJson(b));
}

// Numbers are converted leniently: fractions are cut toward zero (2.7 gives 2, -2.7 gives -2),
// booleans become 1 or 0, and values beyond 32 bits stop at the limit, so 5000000000 gives
// INT32_MAX. Other mismatches fail the whole load, not just their own member: the nickname "x"
// beside "clipboardSync":1 ends up as "". Unknown keys and CRLF line ends are accepted, while a
// trailing comma or a comment is a parse error.
TEST_F(AppSettingsTest, TypeRules) {
  struct Case {
    const char* file;
    const char* error;  // start of the parse error text, or nullptr when the file loads
    int32_t loggingLevel;
    const char* nickname;
  } cases[] = {
      {R"({"nickname":"x"})", nullptr, 1, "x"},
      {R"({"nickname":"x","loggingLevel":2.7})", nullptr, 2, "x"},
      {R"({"loggingLevel":-2.7})", nullptr, -2, ""},
      {R"({"loggingLevel":true})", nullptr, 1, ""},
      {R"({"loggingLevel":false})", nullptr, 0, ""},
      {R"({"loggingLevel":1e300})", nullptr, INT32_MAX, ""},
      {R"({"loggingLevel":-1e300})", nullptr, INT32_MIN, ""},
      {R"({"loggingLevel":5000000000})", nullptr, INT32_MAX, ""},
      {R"({"loggingLevel":18446744073709551615})", nullptr, INT32_MAX, ""},
      {R"({"nickname":"x","unknownKey":[1]})", nullptr, 1, "x"},
      {"{\r\n  \"nickname\": \"crlf\",\r\n  \"loggingLevel\": 0\r\n}\r\n", nullptr, 0, "crlf"},
      {R"({"nickname":"x","clipboardSync":1})",
       "[json.exception.type_error.302] type must be boolean, but is number", 1, ""},
      {R"({"nickname":"x","loggingLevel":"2"})",
       "[json.exception.type_error.302] type must be number, but is string", 1, ""},
      {R"({"nickname":5})", "[json.exception.type_error.302] type must be string, but is number", 1,
       ""},
      {R"({"serverHost":null,"nickname":"x"})",
       "[json.exception.type_error.302] type must be string, but is null", 1, ""},
      {R"({"unattendedPassword":5})",
       "[json.exception.type_error.302] type must be string, but is number", 1, ""},
      {"", "[json.exception.parse_error", 1, ""},
      {R"({"nickname":"x",)", "[json.exception.parse_error", 1, ""},
      {"{\"nickname\":\"x\"} // note", "[json.exception.parse_error", 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    writeFile(dataDir() / "settings.json", c.file);
    clearLog();
    AppSettings settings;
    EXPECT_EQ(settings.data.loggingLevel, c.loggingLevel);
    EXPECT_EQ(settings.data.nickname, c.nickname);
    // True is the default, and no row sets another valid value, so this also holds for the row
    // whose clipboardSync is the number 1.
    EXPECT_EQ(settings.data.clipboardSync, true);
    std::string prefix = "load() \u2014 parse error: ";
    // Without an expected error the bare prefix is counted, so that any parse error at all would
    // break the expected 0. Otherwise exactly one line must begin with the given text.
    EXPECT_EQ(countLines(1, "AppSettings", prefix + (c.error ? c.error : "")), c.error ? 1 : 0);
    // The closing line is logged after a failed load as well.
    EXPECT_EQ(countLines(2, "AppSettings", "load() done"), 1);
  }
}

TEST_F(AppSettingsTest, RootThatIsNotAnObjectGivesDefaults) {
  writeFile(dataDir() / "settings.json", "[1, 2, 3]");
  AppSettings settings;
  expectDefaults(settings.data);
  // The text is valid JSON, so no parse error is logged. The save below still treats the file as
  // not loaded and sets it aside, so the array is not lost.
  EXPECT_EQ(countLines(1, "AppSettings", "load() \u2014 parse error"), 0);
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(readFile(dataDir() / "settings.json.bad"), "[1, 2, 3]");
}

TEST_F(AppSettingsTest, ClearTextPasswordOfOlderVersionsIsReadAndSavedProtected) {
  writeFile(dataDir() / "settings.json", R"({"unattendedPassword":"old-clear"})");
  AppSettings settings;
  // A stored password without the "ENC:" prefix is taken as it stands.
  EXPECT_EQ(settings.data.unattendedPassword, "old-clear");
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(readFile(dataDir() / "settings.json").find("old-clear"), std::string::npos);
  // A new object reads the protected form back to the same password, so the change of format loses
  // nothing.
  EXPECT_EQ(AppSettings().data.unattendedPassword, "old-clear");
}

// A password that cannot be decrypted is not the user's to lose: it loads as "" (no password
// shown) and the next save writes the stored blob back byte for byte. A new password replaces it.
TEST_F(AppSettingsTest, UndecryptablePasswordSurvivesLoadAndSaveByteForByte) {
  for (const char* cause : kUnreadableCauses) {
    SCOPED_TRACE(cause);
    // Starts each cause without a settings file, so that nothing from the round before is loaded.
    testing::fs::remove_all(dataDir());
    std::string blob;
    {
      AppSettings first;
      first.data.unattendedPassword = "s3cret-Passw0rd";
      first.data.nickname = "kept";
      ASSERT_TRUE(first.save());
      blob = nlohmann::json::parse(readFile(dataDir() / "settings.json"))["unattendedPassword"]
                 .get<std::string>();
    }
    std::string damaged = blob;
    // The cause may spoil the key or the blob. The stored text is then patched with whatever the
    // string holds now, which is the old blob if only the key was touched.
    makeUnreadable(cause, userSecretKeyPath(), damaged);
    std::string text = readFile(dataDir() / "settings.json");
    text.replace(text.find(blob), blob.size(), damaged);
    writeFile(dataDir() / "settings.json", text);
    // Taken after the damage, so the later comparison shows that the save neither repairs nor
    // replaces the key.
    std::string keyBefore = readFile(userSecretKeyPath());

    clearLog();
    AppSettings settings;
    EXPECT_EQ(settings.data.unattendedPassword, "");
    EXPECT_EQ(settings.data.nickname, "kept");
    EXPECT_EQ(countLines(1, "AppSettings", "load() \u2014 unattendedPassword cannot be decrypted"),
              1);
    ASSERT_TRUE(settings.save());
    // Comparing the whole file, not just the blob, also shows that the nickname and the other
    // members are written back unchanged.
    EXPECT_EQ(readFile(dataDir() / "settings.json"), text);
    EXPECT_EQ(readFile(userSecretKeyPath()), keyBefore);  // keeping the blob touches no key
    EXPECT_FALSE(testing::fs::exists(dataDir() / "settings.json.bad"));

    // A reload keeps it again; the snapshot carries it too.
    AppSettings again;
    EXPECT_EQ(again.snapshot().keptProtectedPassword, damaged);
    // A password typed by the user takes precedence over the kept blob, which must not be written
    // again.
    again.data.unattendedPassword = "new-Passw0rd";
    ASSERT_TRUE(again.save());
    EXPECT_EQ(AppSettings().data.unattendedPassword, "new-Passw0rd");
  }
}

// Readers on other threads take a copy under the lock: they never see a load half done
// (the defaults it starts from) or a string being replaced.
TEST_F(AppSettingsTest, SnapshotNeverSeesALoadHalfDone) {
  // Both values differ from the defaults "" and 1, so a copy taken while load() has only reset the
  // fields would be counted as torn.
  writeFile(dataDir() / "settings.json", R"({"nickname":"from-file","loggingLevel":2})");
  AppSettings settings;
  std::atomic<bool> done{false};
  // Declared after settings and done, so it is joined before either is destroyed, even if a check
  // fails first.
  std::jthread loader([&] {
    for (int i = 0; i < 200; ++i) settings.load();
    done = true;
  });
  int torn = 0;
  int reads = 0;
  while (!done.load()) {
    SettingsData copy = settings.snapshot();
    ++reads;
    // The file never changes during the test, so every complete load gives this same pair and any
    // other value means a copy from the middle of one.
    if (copy.nickname != "from-file" || copy.loggingLevel != 2) ++torn;
    std::this_thread::yield();
  }
  EXPECT_EQ(torn, 0) << "of " << reads << " snapshots";
}

TEST_F(AppSettingsTest, FailedWriteKeepsTheOldFile) {
  AppSettings settings;
  settings.data.nickname = "first";
  ASSERT_TRUE(settings.save());
  std::string before = readFile(dataDir() / "settings.json");

  settings.data.nickname = "second";
  {
    // Writes fail only inside this block, so the checks after it see the disk as the failed save
    // left it.
    testing::FailingFileWrites full;  // as on a full disk
    EXPECT_FALSE(settings.save());
  }
  EXPECT_EQ(readFile(dataDir() / "settings.json"), before);
  // settings still holds "second" in memory; a new object shows what the file holds.
  EXPECT_EQ(AppSettings().data.nickname, "first");

  // The data folder cannot be made: the save does nothing.
  writeFile(root_ / "blocked", "a file where a folder should be");
  // The configuration folder now names a regular file, and no directory can be created beneath
  // that.
  setPath("XDG_CONFIG_HOME", "blocked");
  AppSettings elsewhere;
  EXPECT_FALSE(elsewhere.save());
}

TEST_F(AppSettingsTest, FileThatFailedToLoadIsSetAsideOnce) {
  // Valid JSON with one wrong type: the number 1 where a boolean belongs fails the load, and with
  // it goes the nickname "mine".
  const std::string broken = R"({"nickname":"mine","clipboardSync":1})";
  writeFile(dataDir() / "settings.json", broken);
  AppSettings settings;
  EXPECT_EQ(settings.data.nickname, "");
  EXPECT_FALSE(testing::fs::exists(dataDir() / "settings.json.bad"));  // loading alone keeps all

  settings.data.nickname = "new";
  // The save copies the broken text aside before it writes the new file, so both versions exist
  // afterwards.
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(readFile(dataDir() / "settings.json.bad"), broken);
  EXPECT_EQ(AppSettings().data.nickname, "new");
  EXPECT_EQ(countLines(1, "AppSettings", "kept the unreadable file as "), 1);

  // Later saves leave the copy alone.
  writeFile(dataDir() / "settings.json.bad", "user edited");
  // The first save replaced the broken file with a good one, so there is nothing left to set aside
  // and an existing .bad file is not overwritten.
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(readFile(dataDir() / "settings.json.bad"), "user edited");

  // When the copy cannot be made, the broken file is not replaced either.
  writeFile(dataDir() / "settings.json", broken);
  // Must be built after the broken text is back in place, since it is this object's own failed
  // load that makes its save set the file aside.
  AppSettings again;
  testing::fs::remove(dataDir() / "settings.json.bad");
  // A non-empty directory under the .bad name cannot be replaced by a file, so setting the broken
  // file aside fails. The save then has to give up, because going on would destroy the only copy
  // of the text.
  testing::fs::create_directories(dataDir() / "settings.json.bad" / "x");
  EXPECT_FALSE(again.save());
  EXPECT_EQ(readFile(dataDir() / "settings.json"), broken);
}

}  // namespace
}  // namespace quendix
