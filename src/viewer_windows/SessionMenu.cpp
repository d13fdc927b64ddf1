/*
 * Builds the whole menu bar of a session window from one snapshot and keeps no state of its own.
 * buildViewerMenu fixes the language once and hands it with the snapshot to the popup builders.
 * The displays popup asks the resolution predicates which tick, greying and explanation apply, and
 * the remote popup nests the audio, send-key and keyboard-mode menus. Clickable items carry a
 * command id, while lines that merely explain a refusal or failure have id 0 and are greyed.
 */
#include "viewer_windows/SessionMenu.h"

#include <utility>

namespace quendix::viewer_windows {

namespace gui = platform::gui;
using Item = gui::MenuItem;

namespace {

// English or Turkish by the bar's language.
struct Words {
  bool english;
  // Returns a std::string, so a caller can append to the word, as the Fullscreen item does with
  // its shortcut.
  [[nodiscard]] std::string operator()(const char* en, const char* tr) const {
    return english ? en : tr;
  }
};

// The host user's policy can change at any time and the host does not announce it: an item
// refused by policy stays clickable (the next click asks again) with the reason under it.
constexpr const char* kResolutionPolicyRefusal = "host-policy-disabled";

// Another viewer counts as the holder only when the change is in force and the host named its
// owner; with an empty name this is false.
bool ownedElsewhere(const MenuSnapshot::Current& c) {
  return !c.ownerSession && c.resolutionEnabled && !c.ownerViewerName.empty();
}

// The reason text alone does not decide: a display already matched, a right still held to change
// or restore, or another holder takes precedence over the policy line.
bool resolutionRefusedByPolicy(const MenuSnapshot::Current& c) {
  return c.currentWidth > 0 && !c.matchResolutionOn && !c.canControlResolution &&
         !c.canRestoreResolution && !ownedElsewhere(c) &&
         c.resolutionReason == kResolutionPolicyRefusal;
}

// The host tried and could not: the item stays unticked, and the line under it says why.
// Nothing is shown once the display is matched, or while another viewer holds it.
const char* resolutionFailureNote(const MenuSnapshot::Current& c, const Words& w) {
  if (c.currentWidth <= 0 || c.matchResolutionOn || ownedElsewhere(c)) return nullptr;
  if (c.resolutionReason == "unsupported") {
    return w.english ? "The host cannot switch its display to this resolution"
                     : "Karşı taraf ekranını bu çözünürlüğe geçiremiyor";
  }
  if (c.resolutionReason == "failed" || c.resolutionReason == "partial-apply") {
    return w.english ? "The host could not change its display resolution"
                     : "Karşı taraf ekran çözünürlüğünü değiştiremedi";
  }
  return nullptr;
}

// Greyed while another viewer holds the resolution, or when this one may neither change nor
// restore it. In the latter case, reason "host-policy-disabled" on an unmatched display keeps the
// item clickable, while "unsupported" greys it. A currentWidth of 0 leaves it enabled.
bool matchResolutionGreyed(const MenuSnapshot::Current& c) {
  if (c.currentWidth <= 0) return false;
  const bool uncontrollable = !c.canControlResolution && !c.canRestoreResolution;
  return ownedElsewhere(c) || (uncontrollable && !resolutionRefusedByPolicy(c));
}

Item displaysPopup(const MenuSnapshot& s, const Words& w) {
  std::vector<Item> items;
  if (!s.multiMonitor && s.current && s.current->displays.size() >= 2) {
    const auto& displays = s.current->displays;
    for (size_t i = 0; i < displays.size(); ++i) {
      const int index = static_cast<int>(i);
      std::string label = w("Screen", "Ekran") + " " + std::to_string(index + 1) + " (" +
                          std::to_string(displays[i].width) + "x" +
                          std::to_string(displays[i].height) + ")";
      // Indexes 0 to 31 get ids 40100 to 40131; from index 32 on the id is 0, as on the lines that
      // just inform.
      const int id = index < menu_id::kDisplayCommands ? menu_id::kDisplayFirst + index : 0;
      items.push_back(Item::command(std::move(label), id, index == s.current->activeDisplay));
    }
    items.push_back(Item::separator());
  }
  const bool checked = s.current && s.current->matchResolutionOn;
  const bool greyed = s.current && matchResolutionGreyed(*s.current);
  items.push_back(Item::command(w("Match Display Resolution", "Ekran Çözünürlüğünü Eşle"),
                                menu_id::kMatchResolution, checked, greyed));
  // At most one explanation follows the item: the policy refusal is tested first, then the failure
  // note.
  if (s.current && resolutionRefusedByPolicy(*s.current)) {
    items.push_back(Item::command(w("Refused by the host: its user does not allow resolution "
                                    "changes",
                                    "Karşı taraf reddetti: kullanıcısı çözünürlük değişikliğine "
                                    "izin vermiyor"),
                                  0, false, true));
  } else if (const char* note = s.current ? resolutionFailureNote(*s.current, w) : nullptr) {
    items.push_back(Item::command(note, 0, false, true));
  }
  return Item::submenu(w("Displays", "Ekranlar"), std::move(items));
}

Item audioPopup(const MenuSnapshot& s, const Words& w) {
  std::vector<Item> receive;
  receive.push_back(
      Item::command(w("Disabled", "Kapalı"), menu_id::kRemoteAudioOff, !s.audioActive));
  receive.push_back(Item::separator());
  for (size_t i = 0; i < s.audioDevices.size(); ++i) {
    const auto& device = s.audioDevices[i];
    std::string label = device.name;
    if (device.isDefault) label += " " + w("(Default)", "(Varsayılan)");
    // The stored device id counts only while audio is active, so "Disabled" and a device are not
    // ticked together.
    const bool chosen = s.audioActive && device.id == s.audioDeviceId;
    // The id encodes the position in audioDevices: 40302 is the third device, so the click has to
    // be resolved against the same order.
    receive.push_back(
        Item::command(std::move(label), menu_id::kAudioDeviceFirst + static_cast<int>(i), chosen));
  }
  std::vector<Item> audio;
  audio.push_back(Item::submenu(w("Receive Audio", "Ses Al"), std::move(receive)));
  return Item::submenu(w("Audio", "Ses"), std::move(audio));
}

Item remotePopup(const MenuSnapshot& s, const Words& w) {
  const bool inputPermitted = !s.target || s.target->canSendRemoteInput;
  const bool inputGreyed = !inputPermitted;
  std::vector<Item> items;
  items.push_back(Item::command(w("File Transfer", "Dosya Transferi"), menu_id::kFileTransfer,
                                false, s.target && !s.target->fileTransferAllowed));
  // Greyed because the host withdrew it: said on a line of its own, as the refusals are.
  if (s.target && !s.target->fileTransferAllowed) {
    items.push_back(Item::command(
        w("The host does not allow file transfer", "Karşı taraf dosya transferine izin vermiyor"),
        0, false, true));
  }
  items.push_back(Item::separator());
  items.push_back(Item::command(w("Disconnect", "Bağlantıyı Kes"), menu_id::kDisconnect));
  items.push_back(Item::separator());

  std::vector<Item> keys;
  // Ids follow the table row, separators included: Num Lock is row 4 and gets 40204. Inserting a
  // row shifts the ids of those after it.
  for (size_t row = 0; row < kSendKeyTable.size(); ++row) {
    const SendKeyRow& r = kSendKeyTable[row];
    if (r.label == nullptr) {
      keys.push_back(Item::separator());
    } else {
      keys.push_back(Item::command(r.label, menu_id::kSendKeyFirst + static_cast<int>(row), false,
                                   inputGreyed));
    }
  }
  items.push_back(Item::submenu(w("Send Key", "Tuş Gönder"), std::move(keys), inputGreyed));
  items.push_back(Item::command(w("Send Ctrl+Alt+Del", "Ctrl+Alt+Del Gönder"), menu_id::kCtrlAltDel,
                                false, inputGreyed));
  items.push_back(Item::separator());
  // This item and Clipboard Sync take their tick from the current session and stay clickable
  // without input permission; the block and blank items between them depend on the target.
  items.push_back(Item::command(w("Show Remote Cursor", "Uzak İmleci Göster"),
                                menu_id::kShowRemoteCursor,
                                s.current && s.current->showRemoteCursor));
  // A refusal's reason is a line of its own under its item, carrying no command.
  auto refusalLine = [&items, &s](const char* type, bool on) {
    // Appends at the end of items, so it must run right after its item is pushed. Nothing is added
    // while the feature is on, or when there is no target or no refusalText to word the reason.
    if (on || !s.target || !s.refusalText) return;
    for (const auto& refusal : s.target->refusals) {
      if (refusal.type != type) continue;
      items.push_back(Item::command(s.refusalText(refusal.error), 0, false, true));
    }
  };
  items.push_back(Item::command(w("Block Remote Input", "Uzak Girişi Engelle"),
                                menu_id::kBlockRemoteInput, s.target && s.target->blockRemoteInput,
                                inputGreyed));
  refusalLine("block-input", s.target && s.target->blockRemoteInput);
  items.push_back(Item::command(w("Blank Remote Screen", "Uzak Ekranı Kapat"),
                                menu_id::kBlankRemoteScreen, s.target && s.target->blankScreen,
                                inputGreyed));
  refusalLine("blank-screen", s.target && s.target->blankScreen);
  items.push_back(Item::command(w("Clipboard Sync", "Pano Senkronizasyonu"),
                                menu_id::kClipboardSync, s.current && s.current->clipboardSyncOn));
  items.push_back(Item::separator());
  items.push_back(audioPopup(s, w));

  // A keyboardModeArg of 0 or more wins over the session's mode: argument 0 with session mode 1
  // ticks Translate Keys. A value other than 0 and 1 ticks neither.
  int mode = 0;
  if (s.keyboardModeArg >= 0) {
    mode = s.keyboardModeArg;
  } else if (s.sessionKeyboardMode) {
    mode = *s.sessionKeyboardMode;
  }
  std::vector<Item> keyboard;
  keyboard.push_back(
      Item::command(w("Translate Keys", "Tuşları Çevir"), menu_id::kKeyboardTranslate, mode == 0));
  keyboard.push_back(Item::command(w("Send Key Combinations", "Tuş Kombinasyonlarını Gönder"),
                                   menu_id::kKeyboardCombinations, mode == 1));
  items.push_back(Item::submenu(w("Keyboard Mode", "Klavye Modu"), std::move(keyboard)));
  return Item::submenu(w("Remote", "Uzak"), std::move(items));
}

}  // namespace

// One Words serves the whole bar, so the popup builders agree on the language; the key names of
// the send-key table are not translated.
gui::MenuModel buildViewerMenu(const MenuSnapshot& snapshot) {
  const Words w{snapshot.english};
  gui::MenuModel model;
  model.bar.push_back(displaysPopup(snapshot, w));
  model.bar.push_back(
      Item::submenu(w("View", "Görünüm"),
                    {Item::command(w("Fullscreen", "Tam Ekran") + "\tF11", menu_id::kFullscreen)}));
  model.bar.push_back(remotePopup(snapshot, w));
  model.bar.push_back(
      Item::submenu(w("Help", "Yardım"),
                    {Item::command(w("Report Problem", "Hata Bildir"), menu_id::kReportProblem)}));
  return model;
}

}  // namespace quendix::viewer_windows
