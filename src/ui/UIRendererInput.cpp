// Mouse and keyboard input: clicks resolved against the last frame's hit rectangles and acted
// on by id, text-field editing, scrolling and focus.
#include <algorithm>
#include <filesystem>
#include <optional>

#include "foundation/Helpers.h"
#include "foundation/Logger.h"
#include "platform/Paths.h"
#include "platform/draw/ImageCodec.h"
#include "ui/HitIds.h"
#include "ui/Texts.h"
#include "ui/UIRenderer.h"
#include "ui/Utf8Text.h"

namespace quendix::ui {
namespace {

// Fields whose text lives in the settings copy `ui`. leftField saves for these ids and ignores
// others, and Enter in one of them commits it, so a new settings field must be added here or its
// text is not saved when it loses the focus.
constexpr int kSettingsFields[] = {hit::kServerHostField,         hit::kServerPortField,
                                   hit::kProxyHostField,          hit::kProxyPortField,
                                   hit::kIpWhitelistField,        hit::kRecordingPathField,
                                   hit::kUnattendedPasswordField, hit::kNicknameField};
// Fields on the pages that a click focuses; a click on another id takes the focus away. The
// dialogs' fields are missing because the dialog branches of onMouseDown set their focus
// themselves.
constexpr int kClickFocusFields[] = {
    hit::kPartnerIdField,     hit::kServerHostField,         hit::kServerPortField,
    hit::kProxyHostField,     hit::kProxyPortField,          hit::kIpWhitelistField,
    hit::kRecordingPathField, hit::kUnattendedPasswordField, hit::kNicknameField};
// The device dialog's fields are listed as well, because onDoubleClick has no dialog branches of
// its own.
constexpr int kDoubleClickFields[] = {
    hit::kPartnerIdField,     hit::kServerHostField,         hit::kServerPortField,
    hit::kProxyHostField,     hit::kProxyPortField,          hit::kIpWhitelistField,
    hit::kRecordingPathField, hit::kUnattendedPasswordField, hit::kDeviceLabelField,
    hit::kDeviceIdField,      hit::kDevicePasswordField,     hit::kNicknameField};
// Each id here needs a case in applyDropdownItem, which picks the setting to change by the id of
// the open list.
constexpr int kDropdownFields[] = {hit::kLanguageDropdown, hit::kKeyboardModeDropdown,
                                   hit::kLoggingLevelDropdown, hit::kDisplayNameModeDropdown,
                                   hit::kRecordingDisplayDropdown};
// Matches the 100 ids that actOnId reserves for the connect rows and for the remove rows of the
// Recent page: the last index, 99, is the last id of either range.
constexpr size_t kMaxRecentPartners = 100;

template <size_t N>
bool contains(const int (&list)[N], int id) {
  return std::find(std::begin(list), std::end(list), id) != std::end(list);
}

// The range is half open: with a count of 10 the ids first to first + 9 match.
bool inRange(int id, int first, int count) { return id >= first && id < first + count; }

}  // namespace

// Hands out the live string, so onChar edits the value in place. The settings fields point into
// `ui`, which means typed text reaches the stored settings only through saveSettingsFromUi. Null
// means the id is no text field, which onChar has to check before it types.
std::string* UIRenderer::fieldValue(int id) {
  switch (id) {
    case hit::kPartnerIdField:
      return &remoteIdInput;
    case hit::kServerHostField:
      return &ui.serverHost;
    case hit::kServerPortField:
      return &ui.serverPort;
    case hit::kProxyHostField:
      return &ui.proxyHost;
    case hit::kProxyPortField:
      return &ui.proxyPort;
    case hit::kIpWhitelistField:
      return &ui.ipWhitelist;
    case hit::kRecordingPathField:
      return &ui.recordingSavePath;
    case hit::kUnattendedPasswordField:
      return &ui.unattendedPassword;
    case hit::kDeviceLabelField:
      return &deviceLabelInput;
    case hit::kDeviceIdField:
      return &deviceIdInput;
    case hit::kDevicePasswordField:
      return &devicePasswordInput;
    case hit::kPasswordField:
      return &passwordInput;
    case hit::kNicknameField:
      return &ui.nickname;
    default:
      return nullptr;
  }
}

// Limits count code points, not bytes, and -1 means unlimited. Nine matches the length isDeviceId
// asks for; five digits are enough for the highest port, 65535.
int UIRenderer::fieldMaxLength(int id) const {
  switch (id) {
    case hit::kPartnerIdField:
    case hit::kDeviceIdField:
      return 9;
    case hit::kServerPortField:
    case hit::kProxyPortField:
      return 5;
    default:
      return -1;
  }
}

// Other characters are skipped rather than refusing the whole input: "123 456 789" pasted into the
// partner field becomes "123456789".
bool UIRenderer::digitField(int id) {
  return id == hit::kPartnerIdField || id == hit::kServerPortField || id == hit::kProxyPortField ||
         id == hit::kDeviceIdField;
}

// Gives the page's scroll state and, in `margin`, the part of the client height that is not
// scrolled: at a height of 800 the Dashboard's viewport is 800 - 146 = 654. A page without
// scrolling returns null and leaves `margin` untouched.
ScrollState* UIRenderer::pageScroll(int page, float* margin) {
  switch (page) {
    case 0:
      *margin = 146;
      return &dashboardScroll;
    case 1:
      *margin = 154;
      return &recentScroll;
    case 2:
      *margin = 190;
      return &sessionLogScroll;
    case 3:
      *margin = 150;
      return &addressBookScroll;
    case 5:
      *margin = 146;
      return &settingsScroll;
    case 7:
      *margin = 146;
      return &accountScroll;
    default:
      return nullptr;
  }
}

// Builds the partner list behind the Recent page's rows: partners in the order of the history
// snapshot, each at its first record, with nameless records skipped. Row ids are indexes into this
// list, so its order and its limit must agree with what the page draws.
std::vector<std::string> UIRenderer::recentPartners() const {
  std::vector<std::string> partners;
  for (const ConnectionRecord& record : connectionHistory.snapshot()) {
    if (record.partnerId.empty()) continue;
    if (std::find(partners.begin(), partners.end(), record.partnerId) != partners.end()) continue;
    partners.push_back(record.partnerId);
    if (partners.size() >= kMaxRecentPartners) break;
  }
  return partners;
}

// Compares with the ASCII digits directly, so the result does not depend on the locale. "12345678"
// fails for its length and "12345678a" for its last character.
bool isDeviceId(std::string_view text) {
  return text.size() == 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Runs the checks from the most basic to the most specific and stops at the first that fails, so
// the user sees one reason. The messages are given in both languages so that they follow a later
// language switch.
void UIRenderer::validateAndConnect(bool fromEnterKey) {
  // A click on Connect names an empty field; Enter treats it as too short.
  if (remoteIdInput.empty() && !fromEnterKey) {
    setStatusMessage(tx(Text::EnterRemoteId, 1), tx(Text::EnterRemoteId, 0), 2);
  } else if (codePointCount(remoteIdInput) < 9) {
    // onChar stops the field at nine digits, so a text that is too short is the one wrong length
    // to catch here.
    setStatusMessage(tx(Text::IdMustBe9Digits, 1), tx(Text::IdMustBe9Digits, 0), 2);
  } else if (remoteIdInput == ownId) {
    setStatusMessage(tx(Text::CannotConnectToOwnId, 1), tx(Text::CannotConnectToOwnId, 0), 2);
  } else if (onConnect) {
    // Set before the callback, so that a message onConnect causes replaces "connecting" instead of
    // being overwritten by it.
    setStatusMessage(tx(Text::Connecting, 1), tx(Text::Connecting, 0), 0);
    onConnect(remoteIdInput);
  }
}

// Sends the typed password and puts the Connecting dialog back into its waiting state. An empty
// password is ignored and the prompt stays open.
void UIRenderer::submitPassword() {
  if (passwordInput.empty() || !onPasswordSubmit) return;
  // UTF-8, as the host hashes it: any non-ASCII password must match there too.
  std::string password = passwordInput;
  // The callback gets a reference to the local copy, which stays intact even if the callback
  // changes passwordInput.
  onPasswordSubmit(password);
  passwordInput.clear();
  setConnectingTexts(Text::Authenticating);
  // The new wait gets its full time; without this the seconds spent typing would count against the
  // host's answer.
  restartConnectCountdown();
  passwordPrompt = false;
}

// Acts on the list named by openDropdownId, so the caller may reset that id only afterwards. It
// changes values in memory; onMouseDown saves them once this returns.
void UIRenderer::applyDropdownItem(int itemIndex) {
  switch (openDropdownId) {
    case hit::kLanguageDropdown:
      // The first item is Turkish (flag 0), the other one English (flag 1).
      setEnglish(itemIndex == 0 ? 0 : 1);
      break;
    case hit::kKeyboardModeDropdown:
      ui.keyboardMode = itemIndex;
      break;
    case hit::kLoggingLevelDropdown:
      ui.loggingLevel = itemIndex;
      // Applies the level to the running logger at once; the copy in `ui` alone would change
      // nothing until it is read again.
      Logger::instance().setLevel(itemIndex);
      break;
    case hit::kDisplayNameModeDropdown:
      ui.displayNameMode = itemIndex;
      break;
    case hit::kRecordingDisplayDropdown:
      // The first item stands before the displays and stores -1; item 1 stores 0, item 2 stores 1.
      ui.recordingDisplayIndex = itemIndex - 1;
      break;
    default:
      break;
  }
}

// Opens the dialog for the entry at `index`, or for a new one when `index` is negative. All three
// inputs are set in both cases, so nothing from the dialog's last use shows up.
void UIRenderer::openDeviceDialog(int index) {
  deviceDialogShown = true;
  deviceEditIndex = index;
  std::optional<AddressBookEntry> entry;
  // The result may be empty even for an index of 0 or more. The inputs then start blank, and
  // saveDeviceDialog checks the index again before it decides between update and add.
  if (index >= 0) entry = addressBook.entryAt(static_cast<size_t>(index));
  if (entry) {
    deviceLabelInput = entry->label;
    deviceIdInput = entry->partnerId;
    devicePasswordInput = entry->unattendedPw;
  } else {
    deviceLabelInput.clear();
    deviceIdInput.clear();
    devicePasswordInput.clear();
  }
  focusedFieldId = hit::kDeviceLabelField;
}

void UIRenderer::closeDeviceDialog() {
  deviceDialogShown = false;
  // Without this onChar would go on typing into an input of the closed dialog, since it follows
  // the focus and not the dialog flag.
  focusedFieldId = -1;
}

void UIRenderer::saveDeviceDialog() {
  // An incomplete entry leaves the dialog open with its inputs, so the user can complete it. The
  // password may stay empty.
  if (deviceLabelInput.empty() || codePointCount(deviceIdInput) != 9) return;
  // Only this thread changes the book, so the entry being edited is still at its index.
  const bool editing =
      deviceEditIndex >= 0 && static_cast<size_t>(deviceEditIndex) < addressBook.size();
  const bool saved =
      editing
          ? addressBook.update(static_cast<size_t>(deviceEditIndex), deviceLabelInput,
                               deviceIdInput, devicePasswordInput)
          : addressBook.add(AddressBookEntry{deviceLabelInput, deviceIdInput, devicePasswordInput});
  if (!saved) QLOG(1, "UI", "Address book could not be saved");
  closeDeviceDialog();
}

void UIRenderer::deleteDeviceEntry() {
  // The order matters: the bounds are tested before remove() runs, and the log line is reached
  // only when remove() itself reports a failure. For a new entry (index -1) nothing is removed and
  // the dialog just closes.
  if (deviceEditIndex >= 0 && static_cast<size_t>(deviceEditIndex) < addressBook.size() &&
      !addressBook.remove(static_cast<size_t>(deviceEditIndex))) {
    QLOG(1, "UI", "Address book could not be saved");
  }
  closeDeviceDialog();
}

void UIRenderer::copyOwnId() {
  if (ownId.empty()) return;
  if (host_.setClipboardText(ownId)) {
    // The note that the ID was copied holds for 1.5 seconds. It is timed by the steady clock, so a
    // change of the system time cannot stretch or cut it.
    idCopiedUntil = clock_.steadyNs() + 1500000000LL;
  }
}

// `value` must be a member of `ui`, because saveSettingsFromUi stores that copy; a flag kept
// elsewhere would flip without being saved.
void UIRenderer::flipAndSave(bool& value) {
  value = !value;
  saveSettingsFromUi();
}

void UIRenderer::chooseRecordingFolder() {
  std::optional<std::string> folder =
      host_.pickFolderFrom(tx(Text::SelectRecordingFolder, english), ui.recordingSavePath);
  // A cancelled picker and an empty path both keep the folder that is set.
  if (!folder || folder->empty()) return;
  ui.recordingSavePath = *folder;
  saveSettingsFromUi();
}

void UIRenderer::openLogFolder() {
  std::string folder = Logger::instance().logDirectory();
  if (folder.empty()) return;
  // The folder may not exist yet, and opening needs one that does. Mode 0700 gives access to its
  // owner alone.
  if (!platform::makeDirectories(folder, 0700)) return;
  host_.openPath(folder);
}

// Takes a chosen image as the profile picture by copying it into the application's own folder, so
// the picture survives when the user moves or deletes the original. The file is decoded before
// anything is changed.
void UIRenderer::chooseProfilePicture() {
  std::optional<std::string> chosen =
      host_.pickImageFile(tx(Text::SelectProfilePicture, english), lastPictureFolder);
  if (!chosen || chosen->empty()) return;
  // The next choice starts where this one was made.
  lastPictureFolder = std::filesystem::path(*chosen).parent_path().string();
  // A file that is no picture changes nothing, and the page says so: the photo in use stays.
  profilePhotoRefused = !platform::draw::decodePictureFile(*chosen).has_value();
  // Leaves before the bitmap, the stored path or the earlier copy is touched; the repaint is for
  // the refusal note.
  if (profilePhotoRefused) {
    QLOG(1, "UI", "Profile picture not changed: the chosen file is not a picture");
    invalidate();
    return;
  }
  namespace fs = std::filesystem;
  profilePhoto.reset();
  const fs::path folder = fs::path(appDataDir()) / "pictures";
  std::error_code error;
  // The error_code overloads report failure without throwing. If the folder cannot be made, the
  // copy below fails and is logged there.
  fs::create_directories(folder, error);
  // The extension of the file name alone: a dot in a folder name is no extension.
  std::string extension = fs::path(*chosen).filename().extension().string();
  // "trip.jpg" keeps ".jpg"; "/home/a.b/photo" has no extension in its file name and gets ".png".
  if (extension.empty()) extension = ".png";
  // Only an earlier copy of ours is deleted, never a file the setting happens to name.
  const fs::path old(ui.profilePicturePath);
  // Both conditions must hold: the file lies directly in our folder, and its name starts with the
  // prefix given to copies below. rfind with position 0 is a plain "starts with" test.
  if (!ui.profilePicturePath.empty() && old.parent_path() == folder &&
      old.filename().string().rfind("profile_", 0) == 0) {
    fs::remove(old, error);
  }
  // The clock value gives a new choice its own file name, such as "profile_81234.jpg", so the
  // stored path changes with the picture.
  const fs::path copy = folder / ("profile_" + std::to_string(clock_.steadyMs()) + extension);
  fs::copy_file(*chosen, copy, fs::copy_options::overwrite_existing, error);
  // copy_file clears `error` when it succeeds, so a failure of the earlier folder or delete step
  // is not reported as a failed copy.
  if (error) QLOG(1, "UI", "Profile picture could not be copied: %s", error.message().c_str());
  ui.profilePicturePath = copy.string();
  // Reset first, so that a picture that cannot be decoded does not keep the edge colour of the one
  // before.
  profilePhotoColour = EdgeColour{};
  profilePhoto = platform::draw::decodePictureFile(ui.profilePicturePath);
  if (profilePhoto) profilePhotoColour = edgeAverageColour(*profilePhoto);
  saveSettingsFromUi();
}

// Carries out the action of a clicked id. Single ids are handled by the switch; rows are handled
// below by ranges, where the offset from the first id is the row's index. `stop` set to true makes
// onMouseDown return at once, without its Address Book step and its final repaint.
void UIRenderer::actOnId(int id, bool& stop) {
  // Callers have checked the range, so the index is not negative. It can lie past the end, because
  // the rectangles are from the last frame and a session may have ended since; the result is then
  // null and the click does nothing.
  auto sessionAt = [&](int first) -> const ActiveSession* {
    int index = id - first;
    return index < static_cast<int>(activeSessions.size()) ? &activeSessions[index] : nullptr;
  };
  switch (id) {
    case hit::kConnect:
      validateAndConnect(false);
      return;
    case hit::kCopyOwnId:
      copyOwnId();
      return;
    case hit::kAdOrViewSwitch:
      // This flag is not part of `ui`, so it is flipped without a save; onMouseDown asks for the
      // repaint.
      recentGridView = !recentGridView;
      return;
    case hit::kShowRemoteCursor:
      flipAndSave(ui.showRemoteCursor);
      return;
    case hit::kMatchRemoteResolution:
      flipAndSave(ui.matchRemoteResolution);
      return;
    case hit::kClipboardSync:
      flipAndSave(ui.clipboardSync);
      return;
    case hit::kBlockRemoteInput:
      flipAndSave(ui.blockRemoteInput);
      return;
    case hit::kAutoLockOnDisconnect:
      flipAndSave(ui.autoLockOnDisconnect);
      return;
    case hit::kBlankScreen:
      flipAndSave(ui.blankScreenDuringSession);
      return;
    case hit::kStartWithSystem:
      flipAndSave(ui.startWithWindows);
      return;
    case hit::kAutoRecord:
      flipAndSave(ui.autoRecordSessions);
      return;
    case hit::kAudioStreaming:
      flipAndSave(ui.audioStreaming);
      return;
    case hit::kAddDevice:
      openDeviceDialog(-1);
      return;
    case hit::kUnattendedEnabled:
      flipAndSave(ui.unattendedEnabled);
      return;
    case hit::kLanguageSwitch:
      setEnglish(english == 1 ? 0 : 1);
      saveSettingsFromUi();
      return;
    case hit::kMinimize:
      host_.minimize();
      return;
    case hit::kMaximize:
      host_.toggleMaximize();
      return;
    case hit::kClose:
      host_.requestClose();
      return;
    case hit::kUpdate:
      if (onUpdateClicked) onUpdateClicked();
      return;
    case hit::kBetaChannel:
      flipAndSave(ui.betaChannel);
      return;
    case hit::kMultiMonitor:
      flipAndSave(ui.multiMonitorSeparate);
      // Called after the save, so the listener finds the new value already stored.
      if (onMultiMonitorToggled) onMultiMonitorToggled(ui.multiMonitorSeparate);
      return;
    case hit::kAllowResolutionChange:
      flipAndSave(ui.allowRemoteResolutionChange);
      return;
    case hit::kReportProblem:
      if (onReportProblem) onReportProblem();
      return;
    case hit::kAllowInputBlock:
      // The flag is checked again because the button of the last frame can still be clicked after
      // the state has ended.
      if (inputBlockEscaped && onAllowInputBlock) onAllowInputBlock();
      return;
    case hit::kRecordingFolder:
      chooseRecordingFolder();
      return;
    case hit::kOpenLogs:
      openLogFolder();
      return;
    case hit::kChooseProfilePicture:
      chooseProfilePicture();
      return;
    case hit::kRemoveProfilePicture:
      // Removing the picture counts as another choice, so the note about a refused file goes too.
      profilePhotoRefused = false;
      profilePhoto.reset();
      ui.profilePicturePath.clear();
      profilePhotoColour = EdgeColour{};
      saveSettingsFromUi();
      return;
    default:
      break;
  }
  // The five viewer actions have ten ids each, one per session row. They set `stop` even when no
  // session belongs to the row, since such an id has no other meaning.
  if (inRange(id, hit::kDisconnectViewerFirst, 10)) {
    if (const ActiveSession* s = sessionAt(hit::kDisconnectViewerFirst); s && onDisconnectSession) {
      onDisconnectSession(s->sessionId);
    }
    stop = true;
  } else if (inRange(id, hit::kToggleInputFirst, 10)) {
    if (const ActiveSession* s = sessionAt(hit::kToggleInputFirst); s && onToggleInput) {
      onToggleInput(s->sessionId);
    }
    stop = true;
  } else if (inRange(id, hit::kToggleVideoFirst, 10)) {
    if (const ActiveSession* s = sessionAt(hit::kToggleVideoFirst); s && onToggleVideo) {
      onToggleVideo(s->sessionId);
    }
    stop = true;
  } else if (inRange(id, hit::kToggleAudioFirst, 10)) {
    if (const ActiveSession* s = sessionAt(hit::kToggleAudioFirst); s && onToggleAudio) {
      onToggleAudio(s->sessionId);
    }
    stop = true;
  } else if (inRange(id, hit::kToggleFileTransferFirst, 10)) {
    if (const ActiveSession* s = sessionAt(hit::kToggleFileTransferFirst);
        s && onToggleFileTransfer) {
      onToggleFileTransfer(s->sessionId);
    }
    stop = true;
  } else if (inRange(id, hit::kRecentConnectFirst, 100) && currentPage == 1) {
    // Built again at the click from the current history; the offset of the id picks the partner in
    // the same order.
    std::vector<std::string> partners = recentPartners();
    size_t index = static_cast<size_t>(id - hit::kRecentConnectFirst);
    // A viewer recorded under its name (it had no device ID) cannot be called back.
    if (index < partners.size() && isDeviceId(partners[index]) && onConnect) {
      onConnect(partners[index]);
    }
  } else if (inRange(id, hit::kRecentRemoveFirst, 100) && currentPage == 1) {
    std::vector<std::string> partners = recentPartners();
    size_t index = static_cast<size_t>(id - hit::kRecentRemoveFirst);
    if (index < partners.size()) {
      // Removes the partner's records together with its cached picture and colour, so that nothing
      // of it is kept for a later row.
      connectionHistory.removePartnerRecords(partners[index]);
      partnerAvatars.erase(partners[index]);
      partnerAvatarColours.erase(partners[index]);
      // Needed here because `stop` skips the repaint at the end of onMouseDown.
      invalidate();
      stop = true;
    }
  }
}

// Offers the click to one layer after another: scrollbar thumbs, an open list, the dropdown
// fields, the three dialogs, the sidebar and last the page itself. A layer that takes the click
// returns, so moving a block changes what can be clicked while another is open.
void UIRenderer::onMouseDown(int x, int y) {
  int id = clickHitTest(static_cast<float>(x), static_cast<float>(y));
  selectAll = false;

  if (id >= hit::kThumbSessionLog && id <= hit::kThumbDashboard) {
    // Maps the thumb's offset in its id range to a page number: offset 0 is page 2, the Session
    // Log. Every page listed has a scroll state, so `target` is not null; a new entry must keep to
    // that.
    static constexpr int kThumbPages[] = {2, 3, 5, 7, 1, 0};
    float margin = 0;
    ScrollState* target = pageScroll(kThumbPages[id - hit::kThumbSessionLog], &margin);
    scrollDrag = true;
    scrollDragStartY = static_cast<float>(y);
    scrollDragTarget = target;
    // Fixed for the whole drag: the Session Log at a client height of 800 has 800 - 190 = 610.
    scrollDragViewport = static_cast<float>(clientHeight) - margin;
    scrollDragStartOffset = target->offset;
    // Keeps the moves coming when the mouse leaves the window; onMouseUp releases it.
    host_.setMouseCapture(true);
    invalidate();
    return;
  }

  if (openDropdownId >= 0) {
    if (inRange(id, hit::kDropdownItemFirst, 10)) {
      // Must come before openDropdownId is reset, because the item's meaning depends on which list
      // is open.
      applyDropdownItem(id - hit::kDropdownItemFirst);
      openDropdownId = -1;
      saveSettingsFromUi();
      invalidate();
      return;
    }
    // A click elsewhere closes the list and goes on, so it also does what it points at. A click on
    // the list's own field is left to the next block, which would otherwise open the list again.
    if (id != openDropdownId) {
      openDropdownId = -1;
      invalidate();
    }
  }

  if (contains(kDropdownFields, id)) {
    if (openDropdownId == id) {
      openDropdownId = -1;
    } else {
      openDropdownId = id;
      // The field's rectangle comes from the last frame and is kept as the list's anchor.
      for (const HitRect& r : hitRects_) {
        if (r.id == id) {
          dropdownAnchor = r.rect;
          break;
        }
      }
    }
    invalidate();
    return;
  }

  // Modal dialogs take every click; the caption buttons stay inert under them.
  if (approvalShown) {
    approvalDialogClick(id);
    return;
  }
  if (connectingShown) {
    // Cancel and Close share one id; connectingEnded tells them apart. Cancel only tells the
    // application, and the dialog is not dismissed in this branch.
    if (id == hit::kCancelConnect && connectingEnded) {
      dismissConnectingDialog();  // Close: the attempt already ended
    } else if (id == hit::kCancelConnect) {
      if (onCancelConnect) onCancelConnect();
    } else if (id == hit::kPasswordField) {
      focusedFieldId = hit::kPasswordField;
    } else if (id == hit::kSubmitPassword) {
      submitPassword();
    }
    invalidate();
    return;
  }
  if (deviceDialogShown) {
    if (id == hit::kDeviceLabelField || id == hit::kDeviceIdField ||
        id == hit::kDevicePasswordField) {
      focusedFieldId = id;
    } else if (id == hit::kDeviceSave) {
      saveDeviceDialog();
    } else if (id == hit::kDeviceCancel) {
      closeDeviceDialog();
    } else if (id == hit::kDeviceDelete) {
      deleteDeviceEntry();
    }
    invalidate();
    return;
  }

  if (id >= hit::kNavFirst && id <= hit::kNavLast) {
    showPage(id - hit::kNavFirst);
    return;
  }

  int oldFocus = focusedFieldId;
  // An id that is no page field gives -1, so a click on a button or on empty space also leaves the
  // field.
  focusedFieldId = contains(kClickFocusFields, id) ? id : -1;
  bool focusChanged = oldFocus != focusedFieldId;
  if (focusChanged) {
    invalidate();
    // Runs before actOnId, so text just typed is saved before the clicked button acts. With no
    // earlier focus (-1) leftField does nothing.
    leftField(oldFocus);
  }

  bool stop = false;
  actOnId(id, stop);
  if (stop) return;

  // The Address Book's row actions belong to its page alone.
  const int entries = currentPage == 3 ? static_cast<int>(addressBook.size()) : 0;
  // `entries` is 0 away from the Address Book page, so both range tests below fail there; on the
  // page they also keep out rows past the last entry.
  if (inRange(id, hit::kAddressConnectFirst, hit::kAddressRows) &&
      id - hit::kAddressConnectFirst < entries) {
    std::optional<AddressBookEntry> entry =
        addressBook.entryAt(static_cast<size_t>(id - hit::kAddressConnectFirst));
    if (entry && onConnect) onConnect(entry->partnerId);
  } else if (inRange(id, hit::kAddressEditFirst, hit::kAddressRows) &&
             id - hit::kAddressEditFirst < entries) {
    openDeviceDialog(id - hit::kAddressEditFirst);
  }

  // A click on empty space that moves no focus changes nothing and needs no repaint.
  if (focusChanged || id != hit::kNone) invalidate();
}

// What a settings field holds is taken however the field is left: a click elsewhere, Return,
// Tab, another page or the window closing.
void UIRenderer::leftField(int field) {
  if (!contains(kSettingsFields, field)) return;
  // Only a server that differs from the one saved is announced: a field left as it was
  // changes nothing anyone would act on.
  const bool serverField = field == hit::kServerHostField || field == hit::kServerPortField;
  // Worked out before the save, because afterwards the stored and the shown server would be the
  // same and no change could be seen.
  const bool serverChanged =
      serverField && (serverHostOrDefault(appSettings.data.serverHost) != serverHost() ||
                      serverPortOrDefault(appSettings.data.serverPort) != serverPort());
  saveSettingsFromUi();
  // Announced after the save, so a listener that reads the settings finds the new server.
  if (serverChanged && onServerChanged) onServerChanged(signalingUrl());
}

void UIRenderer::commitFocusedField() {
  const int field = focusedFieldId;
  if (field < 0) return;
  // Cleared before leftField runs its callbacks: if one of them leads back here, the second call
  // finds no field and returns.
  focusedFieldId = -1;
  selectAll = false;
  invalidate();
  leftField(field);
}

void UIRenderer::showPage(int page) {
  // Comes first, so the field is saved while its own page is still current.
  commitFocusedField();
  currentPage = page;
  profilePhotoRefused = false;
  dashboardScroll.offset = sessionLogScroll.offset = addressBookScroll.offset =
      settingsScroll.offset = accountScroll.offset = 0;
  if (onPageChanged) onPageChanged(currentPage);
  // The cached partner pictures go with the page, so they do not pile up from one page to the
  // next.
  partnerAvatars.clear();
  partnerAvatarColours.clear();
  invalidate();
}

void UIRenderer::onMouseMove(int x, int y) {
  if (scrollDrag && scrollDragTarget != nullptr) {
    if (openDropdownId >= 0) {
      openDropdownId = -1;
      invalidate();
    }
    // How far the content reaches beyond the viewport, which is also the largest offset.
    float range = scrollDragTarget->content - scrollDragViewport;
    if (range <= 0 || scrollDragViewport <= 0) return;
    // The mouse's way is scaled by content over viewport: with a content of 2000 and a viewport of
    // 500, 50 pixels down add 200 to the offset the drag started from, and the result is held
    // between 0 and 1500.
    float offset = (static_cast<float>(y) - scrollDragStartY) * scrollDragTarget->content /
                       scrollDragViewport +
                   scrollDragStartOffset;
    scrollDragTarget->offset = std::clamp(offset, 0.0f, range);
    invalidate();
    return;
  }
  const float fx = static_cast<float>(x);
  const float fy = static_cast<float>(y);
  int navIndex = -1;
  // Within this left strip a sidebar item is found by height alone, so it stays highlighted beside
  // its rectangle too.
  if (fx < 220 && fy >= 36) {
    for (const HitRect& r : hitRects_) {
      if (r.id >= hit::kNavFirst && r.id <= hit::kNavLast && r.rect.top <= fy &&
          fy <= r.rect.bottom) {
        navIndex = r.id - hit::kNavFirst;
        break;
      }
    }
  }
  int kind = HitRect::kPlain;
  int id = hitTest(fx, fy, &kind);
  // Logs that the hovered rectangle vanished when the list was rebuilt, not because the mouse left
  // it. Ids of 0 and below mean nothing was hovered.
  if (hoverId > 0 && hoverId != id &&
      std::none_of(hitRects_.begin(), hitRects_.end(),
                   [&](const HitRect& r) { return r.id == hoverId; })) {
    QLOG(2, "UI",
         "cursor-local-hit-stale-id-removed session=local display=- revision=- staleId=%d "
         "page=%d reason=rect-set-rebuild",
         hoverId, currentPage);
  }
  // Moves inside the same rectangle cause no repaint; the cursor shape is set on each of them all
  // the same.
  bool changed = navIndex != hoveredNavIndex || id != hoverId;
  hoveredNavIndex = navIndex;
  hoverId = id;
  host_.setCursor(kind == HitRect::kClickable   ? CursorKind::Hand
                  : kind == HitRect::kTextField ? CursorKind::IBeam
                                                : CursorKind::Arrow);
  if (changed) invalidate();
}

void UIRenderer::onMouseUp(int /*x*/, int /*y*/) {
  if (!scrollDrag) return;
  scrollDrag = false;
  scrollDragTarget = nullptr;
  host_.setMouseCapture(false);
  invalidate();
}

void UIRenderer::onMouseWheel(int delta) {
  if (approvalShown || deviceDialogShown) return;
  if (openDropdownId >= 0) {
    openDropdownId = -1;
    invalidate();
  }
  float margin = 0;
  ScrollState* scroll = pageScroll(currentPage, &margin);
  if (scroll == nullptr) return;
  float step = currentPage == 3 ? 240.0f : 186.0f;
  // Only the sign of `delta` counts: one call moves one fixed step, whatever its size.
  float offset = delta > 0 ? scroll->offset - step : scroll->offset + step;
  // With a content of 900 on the Dashboard at a height of 800 the limit is 900 - 654 = 246, so the
  // first step goes to 186 and the second stops at 246. Content that fits gives 0.
  float limit = std::max(0.0f, scroll->content - (static_cast<float>(clientHeight) - margin));
  scroll->offset = std::clamp(offset, 0.0f, limit);
  invalidate();
}

void UIRenderer::onDoubleClick(int x, int y) {
  int id = hitTest(static_cast<float>(x), static_cast<float>(y));
  if (!contains(kDoubleClickFields, id)) return;
  focusedFieldId = id;
  // Marks the whole text: the next character or paste replaces it, and Backspace empties the
  // field.
  selectAll = true;
  invalidate();
}

// Feeds one character to the focused field. Control codes are handled first, since some of them
// work without a text value; printable characters go through the field's digit and length rules.
void UIRenderer::onChar(char32_t ch) {
  if (ch == 27 && openDropdownId >= 0 && !approvalShown) {  // Escape closes an open list
    openDropdownId = -1;
    invalidate();
    return;
  }
  if (approvalShown || focusedFieldId < 0) return;
  const int field = focusedFieldId;
  std::string* value = fieldValue(field);
  const int limit = fieldMaxLength(field);
  const bool digits = digitField(field);
  // Dereferences `value`, so it may be called only where the pointer was checked; the paste branch
  // and the code after the null check do so.
  auto accepts = [&](char32_t c) {
    if (c < 0x20) return false;
    if (digits && (c < U'0' || c > U'9')) return false;
    return limit < 0 || static_cast<int>(codePointCount(*value)) < limit;
  };

  if (ch == 1) {  // Ctrl+A
    selectAll = true;
    invalidate();
    return;
  }
  if (ch == 22) {  // Ctrl+V
    std::optional<std::string> pasted = host_.clipboardText();
    if (!pasted) return;
    if (value != nullptr) {
      if (selectAll) {
        value->clear();
        selectAll = false;
      }
      for (char32_t c : decodeUtf8(*pasted)) {
        // Stops at a full field instead of testing the rest of a long clipboard text.
        if (limit >= 0 && static_cast<int>(codePointCount(*value)) >= limit) break;
        if (accepts(c)) appendCodePoint(*value, c);
      }
      // The message spoke of the ID as it was before this edit.
      if (field == hit::kPartnerIdField) statusMessage.clear();
    }
    invalidate();
    return;
  }
  if (value == nullptr) return;

  if (ch == 9) {  // Tab
    if (deviceDialogShown) {
      // Goes round in a circle: label, ID, password, then the label again.
      focusedFieldId = field == hit::kDeviceLabelField ? hit::kDeviceIdField
                       : field == hit::kDeviceIdField  ? hit::kDevicePasswordField
                                                       : hit::kDeviceLabelField;
    } else if (currentPage == 5 && field == hit::kServerHostField) {
      // The focus moves on first, then the field just left is saved and a changed server
      // announced.
      focusedFieldId = hit::kServerPortField;
      leftField(field);
    } else if (currentPage == 5 && field == hit::kServerPortField) {
      focusedFieldId = hit::kServerHostField;
      leftField(field);
    }
  } else if (ch == 8) {  // Backspace
    if (selectAll) {
      value->clear();
      selectAll = false;
    } else {
      // Takes a whole code point, so a letter of several UTF-8 bytes is not cut in half.
      popLastCodePoint(*value);
    }
    if (field == hit::kPartnerIdField) statusMessage.clear();
  } else if (ch == 13 || ch == 10) {  // Enter
    if (field == hit::kPartnerIdField) {
      // True makes an empty field count as too short, where a click on Connect asks for an ID.
      validateAndConnect(true);
    } else if (field == hit::kPasswordField) {
      submitPassword();
    } else if (contains(kSettingsFields, field)) {
      // Saves the text and also gives up the focus, so further keys do not change the field.
      commitFocusedField();
    }
  } else if (ch >= 0x20) {
    if (selectAll) {
      value->clear();
      selectAll = false;
    }
    if (accepts(ch)) {
      appendCodePoint(*value, ch);
      if (field == hit::kPartnerIdField) statusMessage.clear();
    }
  }
  invalidate();
}

}  // namespace quendix::ui
