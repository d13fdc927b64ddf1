/*
 * Carries out one chosen menu entry. runMenuCommand first matches the fixed ids in a switch, then
 * tries the id ranges for displays, send-key rows and audio devices, where the distance from the
 * first id is the index. Commands use either the window's own controller or the current one, and
 * these can differ, so the choice between them matters in each branch. Commands that change a menu
 * state end by asking for a rebuild, so that the menu is made again from the new state.
 */
#include "viewer_windows/MenuCommands.h"

#include <nlohmann/json.hpp>

#include "foundation/Logger.h"
#include "viewer_windows/SessionMenu.h"

namespace quendix::viewer_windows {
namespace {

// Calling an empty std::function throws, and each hook may be empty.
void call(const std::function<void()>& hook) {
  if (hook) hook();
}

bool inputPermitted(const MenuController& c) { return c.canSendRemoteInput(); }

// The windows that depend on the session go before the controller disconnects, and the viewer
// window closes last. Without a controller the first two steps still run, but the viewer window
// stays open.
void disconnectCommand(const MenuCommandContext& ctx, const MenuCommandHooks& hooks,
                       const MenuSeams& seams) {
  if (seams.fileTransfer != nullptr) seams.fileTransfer->closeAny();
  call(hooks.destroySubViewers);
  if (ctx.controller != nullptr) {
    ctx.controller->disconnect();
    call(hooks.closeViewerWindow);
  }
}

// Without a connection the command ends silently; only a refusal by the host is logged.
void fileTransferCommand(const MenuCommandContext& ctx, const MenuSeams& seams) {
  MenuController* c = ctx.controller;
  if (c == nullptr || !c->connected()) return;
  if (!c->isFileTransferAllowed()) {
    QLOG(1, "Capture", "File Transfer command suppressed — host permission gate blocks open");
    return;
  }
  if (seams.fileTransfer != nullptr) seams.fileTransfer->show(c->native(), ctx.owner, ctx.english);
}

// `row` must already lie within kSendKeyTable; runMenuCommand checks that before calling.
void sendKeyCommand(int row, const MenuCommandContext& ctx) {
  const SendKeyRow& key = kSendKeyTable[static_cast<size_t>(row)];
  // A row without a label is a separator and sends nothing.
  if (key.label == nullptr) return;
  MenuController* c = ctx.controller;
  if (c == nullptr || !c->connected() || !inputPermitted(*c)) {
    QLOG(1, "Capture", "Remote input command suppressed: send-key permission denied");
    return;
  }
  // Both halves are sent at once, since no later event would release the key on the remote side.
  c->sendKey(true, key.vk, key.code);
  c->sendKey(false, key.vk, key.code);
}

void chooseAudioDevice(int index, const MenuCommandContext& ctx, const MenuCommandHooks& hooks,
                       const MenuSeams& seams) {
  if (seams.audio == nullptr) return;
  // The devices are listed anew, so `index` may no longer fit the list the menu was built from.
  // The local copy also keeps `id` below valid.
  const auto devices = seams.audio->devices();
  if (index < 0 || static_cast<size_t>(index) >= devices.size()) return;
  // Without a connection neither the choice nor the request is made, but the menu is still
  // rebuilt.
  if (ctx.current != nullptr && ctx.current->connected()) {
    const std::string& id = devices[static_cast<size_t>(index)].id;
    seams.audio->setChoice(true, id);
    ctx.current->sendJson(nlohmann::json{{"type", "request-audio"}, {"deviceId", id}});
  }
  call(hooks.rebuildMenu);
}

}  // namespace

void runMenuCommand(int id, const MenuCommandContext& ctx, const MenuCommandHooks& hooks,
                    const MenuSeams& seams) {
  MenuController* c = ctx.controller;
  MenuController* current = ctx.current;
  switch (id) {
    case menu_id::kFullscreen:
      call(hooks.toggleFullscreen);
      return;
    case menu_id::kDisconnect:
      disconnectCommand(ctx, hooks, seams);
      return;
    case menu_id::kFileTransfer:
      fileTransferCommand(ctx, seams);
      return;
    case menu_id::kMatchResolution:
      if (current == nullptr) return;
      current->setMatchResolution(!current->matchResolutionOn());
      call(hooks.rebuildMenu);
      return;
    case menu_id::kCtrlAltDel:
      if (c == nullptr || !c->connected() || !inputPermitted(*c)) {
        QLOG(1, "Capture", "Remote input command suppressed: ctrl-alt-del permission denied");
        return;
      }
      c->sendSpecialKey("ctrl-alt-del");
      return;
    case menu_id::kShowRemoteCursor:
      if (current == nullptr) return;
      current->setShowCursor(!current->showRemoteCursor());
      call(hooks.rebuildMenu);
      return;
    case menu_id::kBlockRemoteInput:
      // Only the input permission decides here; unlike for ctrl-alt-del, the connection is not
      // tested.
      if (c == nullptr || !inputPermitted(*c)) {
        QLOG(1, "Capture", "Remote input command suppressed: block-input permission denied");
        return;
      }
      c->setBlockInput(!c->blockRemoteInput());
      call(hooks.rebuildMenu);
      return;
    case menu_id::kBlankRemoteScreen:
      if (c == nullptr || !inputPermitted(*c)) {
        QLOG(1, "Capture", "Remote input command suppressed: blank-screen permission denied");
        return;
      }
      c->setBlankScreen(!c->blankScreen());
      call(hooks.rebuildMenu);
      return;
    case menu_id::kClipboardSync:
      if (current == nullptr) return;
      if (seams.clipboard != nullptr) {
        seams.clipboard->set(current->native(), !seams.clipboard->on(current->native()));
      }
      call(hooks.rebuildMenu);
      return;
    case menu_id::kRemoteAudioOff:
      // The stop message needs a live session, but the choice below is process-wide and is cleared
      // without one too.
      if (current != nullptr && current->connected()) {
        current->sendJson(nlohmann::json{{"type", "stop-audio"}});
      }
      if (seams.audio != nullptr) seams.audio->setChoice(false, "");
      call(hooks.rebuildMenu);
      return;
    case menu_id::kKeyboardTranslate:
    case menu_id::kKeyboardCombinations:
      if (ctx.hasSession && hooks.setKeyboardMode) {
        // The numbers are the values of KeyboardMode: 0 is kTranslateKeys, 1 is kSendCombinations.
        hooks.setKeyboardMode(id == menu_id::kKeyboardTranslate ? 0 : 1);
      }
      call(hooks.rebuildMenu);
      return;
    case menu_id::kReportProblem: {
      // The hook takes precedence, and the blocking prompt of the seam must not run as well, or
      // the user would be asked twice.
      if (hooks.reportProblem) {
        hooks.reportProblem(ctx.owner, ctx.english);
        return;
      }
      if (seams.report == nullptr) return;
      const std::string text = seams.report->prompt(ctx.owner, ctx.english);
      if (text.empty()) return;
      seams.report->start(ctx.owner, "viewer", "manual_viewer", text, ctx.english,
                          c != nullptr ? c->native() : nullptr);
      return;
    }
    default:
      break;
  }
  // The upper bound is exclusive; kDisplayFirst + 2 switches to display 2.
  if (id >= menu_id::kDisplayFirst && id < menu_id::kDisplayFirst + menu_id::kDisplayCommands) {
    if (current != nullptr) current->switchScreen(id - menu_id::kDisplayFirst);
    return;
  }
  // An id below kSendKeyFirst gives a negative row, which the test for zero turns away.
  const int row = id - menu_id::kSendKeyFirst;
  if (row >= 0 && static_cast<size_t>(row) < kSendKeyTable.size()) {
    sendKeyCommand(row, ctx);
    return;
  }
  // Tested last because this range has no upper end here; chooseAudioDevice rejects an index
  // beyond the devices present.
  if (id >= menu_id::kAudioDeviceFirst)
    chooseAudioDevice(id - menu_id::kAudioDeviceFirst, ctx, hooks, seams);
}

}  // namespace quendix::viewer_windows
