// The input-channel open with its sends and thread starts, and the viewer-to-host operations
// of the session menu.
#include <chrono>

#include "foundation/Logger.h"
#include "net/CongCtrlConfig.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {

using nlohmann::json;

// Brings a session to life when the input channel opens and carries the user's later requests to
// the host. Opening marks the session connected, sends the screen size and the wanted options,
// then starts the control, feedback, decode and diagnostics work if the session is still running.
// The feedback thread wakes at a fixed interval to step congestion feedback and watch whether the
// host still answers. Most menu operations check canSend, update local state and send one JSON
// message over the current peer link; some save the user's choice first.
ScreenSize ViewerController::measureScreen() const {
  return deps_.screenSize ? deps_.screenSize() : ScreenSize{};
}

// Does nothing without a peer link. The size goes out as given, even the default ScreenSize that
// measureScreen returns when no screenSize hook is set.
void ViewerController::sendViewerScreen(const ScreenSize& size, bool matchRequested) {
  auto peer = peerLink();
  if (!peer) return;
  peer->sendInput(json{{"type", "viewer-screen"},
                       {"width", size.width},
                       {"height", size.height},
                       {"matchRequested", matchRequested},
                       {"units", "physical-pixels"},
                       {"viewerScaleFactor", 1.0},
                       {"viewerPlatform", "win"}});
}

void ViewerController::onInputChannelOpen() {
  QLOG(1, "Viewer", "DataChannel open — sending viewer info");
  // Set before the watcher and the onConnected slot run, because the clipboard and file-transfer
  // hooks read this flag.
  connected_ = true;
  startClipboardWatcher();
  if (slots.onConnected) slots.onConnected();
  setStatus("Connected");

  const SettingsData settings = sessionSettings();
  const ScreenSize size = measureScreen();
  // Recorded before the message goes out, so the message handling already knows the mode when the
  // host reacts to it.
  messages_.setMatchResolutionOn(settings.matchRemoteResolution);
  QLOG(1, "Viewer", "Sending viewer-screen: %dx%d matchRequested=%d", size.width, size.height,
       settings.matchRemoteResolution ? 1 : 0);
  sendViewerScreen(size, settings.matchRemoteResolution);
  if (auto peer = peerLink()) {
    peer->sendInput(json{{"type", "quality-mode"}, {"mode", "auto"}});
    // Only options that are on are sent; for one that is off the host gets no message here.
    if (settings.blockRemoteInput) {
      peer->sendInput(json{{"type", "block-input"}, {"enable", true}});
      QLOG(1, "Viewer", "Requesting host input block");
    }
    if (settings.blankScreenDuringSession) {
      peer->sendInput(json{{"type", "blank-screen"}, {"enable", true}});
      QLOG(1, "Viewer", "Requesting host blank screen");
    }
    if (settings.audioStreaming) {
      peer->sendInput(json{{"type", "request-audio"}});
      QLOG(1, "Viewer", "Requesting audio streaming from host");
    }
  }

  // Threads start only while the session runs, checked under the mutex disconnect takes to
  // clear it: a channel opening during teardown cannot leave a thread behind its joins.
  std::lock_guard lock(lifecycleMutex_);
  if (!running_.load()) return;
  startWorkerThreads();
}

// Called with lifecycleMutex_ held. The running checks keep a channel that opens again from
// starting a second control or diagnostics thread; feedback is restarted instead, so its timing
// begins afresh.
void ViewerController::startWorkerThreads() {
  if (!control_.running.load()) {
    (void)startThread(control_.worker, &control_.running, "control worker",
                      [this] { controlWorker(); });
  }
  startFeedback();
  (void)decode_.start();  // only when it is not running yet
  if (!diag_.running.load()) {
    // Reset before the thread exists, so the two never touch the diagnostics state at once.
    diagnostics_.resetForStart();
    (void)startThread(diag_.thread, &diag_.running, "diagnostics", [this] { diagThread(); });
  }
}

void ViewerController::startFeedback() {
  // Joins an earlier feedback thread first, since that thread uses the step and liveness state
  // reset below.
  stopFeedback();
  feedbackSteps_.start();
  liveness_.start(clock_.steadyMs());
  udp_->resetEchoTiming();
  if (!startThread(feedback_.thread, &feedback_.running, "feedback",
                   [this] { feedbackThread(); })) {
    return;
  }
  QLOG(1, "Viewer", "Congestion feedback started (interval=%dms)",
       net::CongCtrlConfig::instance().feedbackIntervalMs);
}

// Joins the feedback thread, so it must not be called from that thread. If none was started, the
// flag and the wake-up have no effect.
void ViewerController::stopFeedback() {
  {
    // The flag changes under the mutex the thread waits with. Otherwise the change and the notify
    // could fall between its check and its sleep, and the stop would wait out a whole interval.
    std::lock_guard lock(feedback_.mutex);
    feedback_.running = false;
  }
  feedback_.cv.notify_all();
  joinThread(feedback_.thread);
}

void ViewerController::feedbackThread() {
  // Read once per thread, so a changed interval applies from the next start.
  const std::chrono::milliseconds interval(net::CongCtrlConfig::instance().feedbackIntervalMs);
  while (feedback_.running.load()) {
    {
      std::unique_lock lock(feedback_.mutex);
      // Sleeps for the interval but wakes at once on a stop; the predicate keeps a spurious
      // wake-up from cutting the wait short.
      feedback_.cv.wait_for(lock, interval, [this] { return !feedback_.running.load(); });
    }
    // Checked again after the wait, so a stop does not trigger one more round of sends.
    if (!feedback_.running.load()) return;
    (void)feedbackSteps_.step();
    livenessStep();
    messages_.expireInputOverride();
  }
}

void ViewerController::livenessStep() {
  // One clock reading per round drives both the ping and the silence check. The status is touched
  // only when tick reports a change, so a host that stays silent does not set it again each
  // interval.
  const int64_t now = clock_.steadyMs();
  const HostLiveness::Step step = liveness_.tick(now);
  if (step.sendPing) sendJson(json{{"type", "rtt-ping"}, {"seq", step.seq}});
  if (step.change == HostLiveness::Change::kSilent) {
    QLOG(1, "Viewer", "Host silent for %lldms: not answering",
         static_cast<long long>(HostLiveness::kSilentAfterMs));
    setStatus(kHostNotAnsweringStatus);
  } else if (step.change == HostLiveness::Change::kAnswering) {
    QLOG(1, "Viewer", "Host answering again");
    setStatus("Connected");
  }
}

// Follows the same wait pattern as feedbackThread, on its own mutex, condition variable and
// interval.
void ViewerController::diagThread() {
  const std::chrono::milliseconds interval(net::CongCtrlConfig::instance().viewerDiagIntervalMs);
  while (diag_.running.load()) {
    {
      std::unique_lock lock(diag_.mutex);
      diag_.cv.wait_for(lock, interval, [this] { return !diag_.running.load(); });
    }
    if (!diag_.running.load()) return;
    diagnostics_.step();
  }
}

// Besides sending, it keeps audioWanted_ in step with the audio requests passing through. The flag
// changes once canSend allows the message, even if no peer link is found afterwards.
void ViewerController::sendJson(const json& message) {
  if (!canSend()) return;
  if (message.is_object()) {
    const auto type = message.find("type");
    if (type != message.end() && *type == "request-audio") audioWanted_ = true;
    if (type != message.end() && *type == "stop-audio") audioWanted_ = false;
  }
  if (auto peer = peerLink()) peer->sendInput(message);
}

void ViewerController::switchScreen(int displayIndex) {
  if (!canSend()) return;
  QLOG(1, "Viewer", "Pre-switch pipeline reset (flushing FEC for display %d)", displayIndex);
  // Reset before the request goes out: done afterwards, it could throw away the first data of the
  // new display.
  resetPipeline();
  if (auto peer = peerLink()) {
    peer->sendInput(json{{"type", "switch-screen"}, {"displayIndex", displayIndex}});
  }
}

void ViewerController::setBlankScreen(bool enable) {
  {
    // Saved before the canSend check, so a choice made while nothing can be sent is still kept in
    // settings_.
    std::lock_guard lock(settingsMutex_);
    settings_.blankScreenDuringSession = enable;
  }
  // Dropped before the request is sent, so that a refusal in answer to this request is not wiped.
  // Turning the option off leaves a recorded refusal alone.
  if (enable) messages_.dropHostRefusal("blank-screen");
  if (!canSend()) return;
  if (auto peer = peerLink()) peer->sendInput(json{{"type", "blank-screen"}, {"enable", enable}});
}

void ViewerController::setBlockInput(bool enable) {
  {
    std::lock_guard lock(settingsMutex_);
    settings_.blockRemoteInput = enable;
  }
  if (enable) messages_.dropHostRefusal("block-input");
  if (!canSend()) return;
  if (auto peer = peerLink()) peer->sendInput(json{{"type", "block-input"}, {"enable", enable}});
}

// Nothing changes when sending is not possible. settings_ is not touched either, so this applies
// to the current session and not to the saved preference.
void ViewerController::setMatchResolution(bool on) {
  if (!canSend()) return;
  messages_.setMatchResolutionOn(on);
  if (on) {
    // Measured anew on each switch-on, since the screen may have changed since the channel opened.
    const ScreenSize size = measureScreen();
    QLOG(1, "Viewer", "Match resolution ON: sending viewer-screen %dx%d", size.width, size.height);
    sendViewerScreen(size, true);
  } else {
    QLOG(1, "Viewer", "Match resolution OFF: requesting restore");
    if (auto peer = peerLink()) peer->sendInput(json{{"type", "restore-resolution"}});
  }
}

void ViewerController::setShowCursor(bool show) {
  {
    std::lock_guard lock(settingsMutex_);
    settings_.showRemoteCursor = show;
  }
  if (!canSend()) return;
  // This request travels on the control channel, while the other menu operations here use the
  // input channel.
  if (auto peer = peerLink()) peer->sendControl(json{{"type", "toggle-cursor"}, {"show", show}});
}

void ViewerController::requestMultiMonitor() {
  if (!canSend()) return;
  // Set before the request is sent, so the topology already expects several displays when the host
  // responds.
  messages_.topology().setMultiMonitorRequested(true);
  if (auto peer = peerLink()) peer->sendInput(json{{"type", "request-multimonitor"}});
}

void ViewerController::cancelMultiMonitor() {
  if (!canSend()) return;
  messages_.topology().setMultiMonitorRequested(false);
  if (auto peer = peerLink()) peer->sendInput(json{{"type", "cancel-multimonitor"}});
}

// Neither checks canSend nor builds a message, unlike the operations above; recovery_ gets the
// display and the reason and takes it from there.
void ViewerController::requestKeyframe(int displayIndex, const char* reason) {
  recovery_.requestKeyframe(displayIndex, reason);
}

}  // namespace quendix::viewer
