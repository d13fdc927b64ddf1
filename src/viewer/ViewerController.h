#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>

#include "channels/AudioPlayer.h"
#include "channels/FileTransferClient.h"
#include "foundation/SettingsData.h"
#include "net/ViewerUdpTransport.h"
#include "platform/Clipboard.h"
#include "platform/Clock.h"
#include "platform/NetworkAdapters.h"
#include "platform/Resolver.h"
#include "viewer/ControlMessageHandler.h"
#include "viewer/CursorRoute.h"
#include "viewer/CursorShapeAssembler.h"
#include "viewer/HostLiveness.h"
#include "viewer/PresentationFeedback.h"
#include "viewer/PrimaryDecodePath.h"
#include "viewer/PrimaryPictureSink.h"
#include "viewer/ProbeResponder.h"
#include "viewer/ReceiverDiagnostics.h"
#include "viewer/ViewerPeerLink.h"
#include "viewer/ViewerReceivePath.h"
#include "viewer/ViewerSignalingLink.h"
#include "viewer/ViewerTypes.h"
#include "viewer/ViewerUiSlots.h"

namespace quendix::viewer {

struct ScreenSize {
  int width = 0;
  int height = 0;
};

// What a controller takes from outside. Every empty member gets the real thing.
struct ViewerControllerDeps {
  platform::Clock* clock = nullptr;  // must outlive the controller
  std::function<std::unique_ptr<ViewerSignalingLink>(const std::string& url)> makeSignaling;
  std::function<std::unique_ptr<ViewerPeerLink>()> makePeer;
  // The primary desktop in physical pixels; 0 x 0 when unknown.
  std::function<ScreenSize()> screenSize;
  // The fallback viewer name for the first join; "" when unknown.
  std::function<std::string()> computerName;
  const platform::Resolver* resolver = nullptr;         // must outlive the controller
  const platform::NetworkAdapters* adapters = nullptr;  // must outlive the controller
  net::ViewerUdpConfig udpConfig;
};

// One outgoing session from this viewer to a partner's host: signaling, the WebRTC peer, the
// UDP receive path with one FrameReceiver per display, the control queue and its worker, and
// the feedback and diagnostics threads. Created and driven by the application on the GUI
// thread; progress and failures come back through `slots`.
//
// Threads: the GUI thread calls connect, disconnect and the operations; handlers run on the
// signaling link's thread, peer events on the peer's thread, datagrams on the UDP receive
// thread. Locks, outermost first: the teardown lock (disconnect only), the lifecycle mutex
// (thread starts against the running flag), then the receiver mutex before the peer's send
// lock. disconnect() joins every thread the controller started.
class ViewerController {
 public:
  using RemoteDisplay = viewer::RemoteDisplay;
  using SubDisplayInfo = viewer::SubDisplayInfo;
  using AudioDeviceInfo = viewer::AudioDeviceInfo;
  using FileTransferInfo = viewer::FileTransferInfo;
  using FileConflictInfo = viewer::FileConflictInfo;
  using DirEntry = viewer::DirEntry;

  ViewerController();
  explicit ViewerController(ViewerControllerDeps deps);
  ~ViewerController();
  ViewerController(const ViewerController&) = delete;
  ViewerController& operator=(const ViewerController&) = delete;

  // Set by the application before connect().
  ViewerUiSlots slots;
  // The hex digest of the partner's unattended password, or "".
  void setSavedPasswordHash(std::string hash) { savedPasswordHash_ = std::move(hash); }

  // ViewerController.cpp
  void connect(const std::string& url, const std::string& roomCode, const std::string& viewerName,
               const SettingsData& settings, const std::string& viewerAvatar,
               const std::string& viewerCode);
  // Orderly teardown; fires no slot; a no-op when not running. Never from a controller thread.
  void disconnect();
  // Flushes the receive path and asks the host for a keyframe.
  void resetPipeline();
  // Peer threads: queued for the control worker (at most kControlQueueLimit, oldest dropped).
  void enqueueControlMessage(const nlohmann::json& message);
  // Where primary frames go in place of the decode queue (tests, benchmarks); runs under the
  // receiver mutex.
  void setPrimaryFrameSink(std::function<void(FinalizedFrame&&)> sink);

  // ViewerDecodePath.cpp
  // Any thread (the viewer window): where decoded pictures of the main display go; null
  // presents nothing while frames are still decoded.
  void setPrimaryPictureSink(std::shared_ptr<PrimaryPictureSink> sink);
  // The presentation's bookkeeping, written by the sink on the decode thread.
  [[nodiscard]] PresentStats& presentStats() { return decode_.presentStats(); }
  // Feedback thread: the primary display's presentation values (peak and still-drawing count
  // taken and cleared).
  [[nodiscard]] PrimaryPresentationSample takePrimaryPresentationSample();
  [[nodiscard]] PrimaryDecodePath& decodePath() { return decode_; }

  // ViewerSignalingFlow.cpp
  void submitPassword(const std::string& password);

  // ViewerOperations.cpp (GUI thread unless said otherwise)
  void onInputChannelOpen();  // peer thread
  void sendJson(const nlohmann::json& message);
  void switchScreen(int displayIndex);
  void setBlankScreen(bool enable);
  // Stores the session's copy of blockRemoteInput, then sends "block-input" when connected.
  void setBlockInput(bool enable);
  void setMatchResolution(bool on);
  void setShowCursor(bool show);
  void requestMultiMonitor();
  void cancelMultiMonitor();
  // Any thread; "request-keyframe" on control-recovery when connected.
  void requestKeyframe(int displayIndex, const char* reason);
  // Window activation of the viewer window or one of the session's SubViewers.
  void setViewerWindowActive(bool active) { feedbackSteps_.setViewerWindowActive(active); }

  // ViewerReceivePath.cpp (UDP receive thread)
  void onPrimaryVideoPacket(const uint8_t* data, size_t size);
  void onSubDisplayPacket(uint8_t slot, const uint8_t* data, size_t size);
  void tickReceivers();
  // Control worker: "udp-endpoint".
  bool startUdpReceiver(const net::HostUdpEndpoint& host, uint32_t transportEpoch);
  void stopUdpReceiver();
  // Receiver bindings (under the receiver mutex): the "nack" message to the host (display
  // index -1 for the primary display), and the repair-hold counters with their log line.
  void sendNack(uint16_t seq, const std::vector<int32_t>& dataIndices,
                const std::vector<int32_t>& fecIndices, int displayIndex);
  void onRepairHold(RepairHoldEvent event, uint16_t seq);
  // The hooks the UDP transport routes into (also used by the benchmark).
  [[nodiscard]] net::ViewerUdpHooks makeUdpHooks();

  // State for the UI, diagnostics and tests.
  [[nodiscard]] bool running() const { return running_.load(); }
  [[nodiscard]] bool connected() const { return connected_.load(); }
  // Any thread: why the host ended the session, when it said so ("ip-not-allowed": this
  // computer's address is not in the host's IP whitelist); empty otherwise. Set before
  // onDisconnected fires.
  [[nodiscard]] std::string endReason() const {
    std::lock_guard lock(endReasonMutex_);
    return endReason_;
  }
  // Any thread: the last datagram other than relay control came through the UDP relay (the
  // connection's route is "Relay"); otherwise the route is direct.
  [[nodiscard]] bool relayRoute() const { return udp_ != nullptr && udp_->lastFromRelay(); }
  [[nodiscard]] bool matchResolutionOn() const { return messages_.matchResolutionOn(); }
  [[nodiscard]] SettingsData sessionSettings() const;
  // The session copy's showRemoteCursor, without copying the settings (read every frame).
  [[nodiscard]] bool showRemoteCursor() const {
    std::lock_guard lock(settingsMutex_);
    return settings_.showRemoteCursor;
  }
  [[nodiscard]] bool controlWorkerRunning() const { return control_.running.load(); }
  [[nodiscard]] bool feedbackRunning() const { return feedback_.running.load(); }
  [[nodiscard]] bool diagRunning() const { return diag_.running.load(); }
  // True while any thread object of the controller is still joinable.
  [[nodiscard]] bool anyThreadJoinable();
  [[nodiscard]] size_t controlQueueSize();
  [[nodiscard]] uint64_t controlMessagesDropped() const { return control_.dropped.load(); }
  [[nodiscard]] FeedbackCounters& counters() { return feedbackSteps_.counters(); }
  [[nodiscard]] ReceivePipeline& receivePipeline() { return pipeline_; }
  [[nodiscard]] KeyframeRecovery& recovery() { return recovery_; }
  [[nodiscard]] ReceiverDiagnostics& diagnostics() { return diagnostics_; }
  // The host-announced session state: permissions, resolution, displays, cursors.
  [[nodiscard]] ControlMessageHandler& controlMessages() { return messages_; }

  // At most this many control messages wait; more drop the oldest.
  static constexpr size_t kControlQueueLimit = 10000;
  // Status while the host answers nothing; "Connected" follows when it answers again.
  static constexpr const char* kHostNotAnsweringStatus = "The host is not answering...";
  // The host has been reported silent (kHostNotAnsweringStatus) and not heard since. Any thread.
  [[nodiscard]] bool hostSilent() const { return liveness_.silent(); }
  // The worker's wait, which bounds how late it notices its stop flag.
  static constexpr int64_t kControlWaitMs = 50;

  // --- session menu commands

  // --- cursor shapes and SubViewers
  // ViewerControllerCursor.cpp. Cursor-shape channel thread: its text and binary messages.
  void onCursorShapeJson(const nlohmann::json& message);
  void onCursorShapeChunk(std::span<const uint8_t> bytes);
  // Stores a completed image, logs its latency since the begin header and repaints.
  void commitCursorShape(int displayIndex, CommittedCursorShape shape);
  // Control worker: "cursor-state-sync" (the control dispatch reaches the same handler).
  void onCursorStateSync(const nlohmann::json& message);
  void onActiveDisplaySwitch();
  // Any thread: one pending repaint post per window (see CursorRepaintRegistry).
  void requestCursorRepaint(const std::string& reason);
  void requestCursorRepaintForDisplay(int displayIndex, const std::string& reason);
  [[nodiscard]] CursorRepaintRegistry& cursorRepaint() { return cursorRepaint_; }
  // Disconnect: the assembler back to idle (may race a chunk still being handled).
  void resetCursorShapeAssembler();

  // --- side channels
  // Clipboard (ViewerControllerClipboard.cpp). Before connect: the clipboard to keep in step;
  // default the display's clipboard service.
  void setClipboard(std::shared_ptr<platform::Clipboard> clipboard);
  // Peer setup: the "clipboard" channel's send (false when it is not open).
  void setClipboardChannel(std::function<bool(const nlohmann::json&)> send);
  // GUI thread: the session menu's switch; returns promptly even while a read is in flight.
  void setClipboardSync(bool enabled);
  [[nodiscard]] bool clipboardSyncEnabled();
  // connect: the switch from the settings copy, every remembered and parked text forgotten.
  void resetClipboardForConnect(bool enabled);
  // "input" channel open (starts watching when the switch is on); disconnect stops it.
  void startClipboardWatcher();
  void stopClipboardWatcher();
  // Peer thread: the "clipboard" channel opened: state sent, a parked text flushed.
  void onClipboardChannelOpen();
  // Control worker: the host's "clipboard-sync".
  void onClipboardSyncMessage(const nlohmann::json& message);
  // The host's sound ("audio-started" / "audio-stopped" and the UDP audio route). The player is
  // shared: the receive thread holds a share for each datagram, so replacing or dropping it on
  // the control worker never frees it in the middle of a delivery.
  void startAudioPlayer(int sampleRate, int channels);
  void stopAudioPlayer();
  void deliverAudio(const uint8_t* payload, size_t size, uint16_t sequence);
  [[nodiscard]] std::shared_ptr<channels::AudioPlayer> audioPlayer();
  // Tests put a player on fake devices here; unset, the sound server's default output is used.
  std::function<std::shared_ptr<channels::AudioPlayer>()> makeAudioPlayer;
  // File transfer, forwarded to the session's FileTransferClient (ViewerControllerFiles.cpp).
  channels::UploadStart sendFile(const std::string& path, const std::string& savePath,
                                 const std::string& transferId);
  channels::UploadStart sendFileUtf8(const std::string& path, const std::string& savePath,
                                     const std::string& transferId);
  void acceptFileTransfer(const std::string& transferId);
  void cancelFileTransfer(const std::string& transferId);
  void requestFile(const std::string& path, const std::string& transferId);
  void requestDirectory(const std::string& path, const std::string& requestId);
  void resolveFileConflict(const std::string& transferId, const std::string& action);
  [[nodiscard]] bool isFileTransferAllowed() const { return messages_.isFileTransferAllowed(); }
  [[nodiscard]] channels::FileTransferClient& fileTransfer() { return *fileTransfer_; }
  // Routes a new peer's "file-transfer" events to the client, which sends on `channel`.
  void attachFileChannel(ViewerPeerEvents& events, std::shared_ptr<channels::FileChannel> channel);

 private:
  struct ControlQueue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<nlohmann::json> messages;
    std::thread worker;
    std::atomic<bool> running{false};
    std::atomic<uint64_t> dropped{0};
    uint64_t droppedSinceLog = 0;  // under mutex
    int64_t lastDropLogMs = 0;     // under mutex
  };
  // Lets the signaling and peer callbacks in only while the session runs, and lets disconnect
  // wait until none is inside: a callback that was already running when teardown began (the
  // libraries promise no more than that) never reaches a controller that is going away.
  // Callbacks hold a share of it, so a late one touches only the gate.
  struct CallbackGate {
    std::mutex mutex;
    std::condition_variable idle;
    int inside = 0;
    bool open = false;

    bool enter() {
      std::lock_guard lock(mutex);
      if (!open) return false;
      ++inside;
      return true;
    }
    void leave() {
      std::lock_guard lock(mutex);
      if (--inside == 0) idle.notify_all();
    }
    void setOpen() {
      std::lock_guard lock(mutex);
      open = true;
    }
    void closeAndWait() {
      std::unique_lock lock(mutex);
      open = false;
      idle.wait(lock, [this] { return inside == 0; });
    }
  };
  // Wraps a callback so that it runs only through the gate.
  template <typename Fn>
  auto gated(Fn fn) {
    return [gate = gate_, fn = std::move(fn)](auto&&... args) {
      if (!gate->enter()) return;
      struct Leave {
        CallbackGate& gate;
        ~Leave() { gate.leave(); }
      } leave{*gate};
      fn(std::forward<decltype(args)>(args)...);
    };
  }

  // A periodic worker thread that disconnect can wake at once.
  struct PeriodicThread {
    std::mutex mutex;
    std::condition_variable cv;
    std::thread thread;
    std::atomic<bool> running{false};
  };

  // ViewerController.cpp
  void controlWorker();
  // One message out of the queue (waits up to kControlWaitMs); false when the worker must end.
  bool controlWorkerStep();
  void handleControlMessage(const nlohmann::json& message);
  void joinThread(std::thread& thread);
  void clearReceiveCountersForReset();
  // Receiver mutex held: every receiver and runtime back to fresh, the SUB-AKF mask with them.
  void resetReceivePathLocked();
  [[nodiscard]] bool sendInputText(const std::string& text);
  [[nodiscard]] std::shared_ptr<ViewerSignalingLink> signalingLink() const;
  [[nodiscard]] std::shared_ptr<ViewerPeerLink> peerLink() const;
  // A peer exists and the session is connected.
  [[nodiscard]] bool canSend() const;
  // Starts `body`, setting `runningFlag` (when given) first; a refused thread is logged, the
  // flag cleared, and the session goes on without it.
  bool startThread(std::thread& thread, std::atomic<bool>* runningFlag, const char* name,
                   std::function<void()> body);

  // ViewerSignalingFlow.cpp
  void registerSignalingHandlers(ViewerSignalingLink& link);
  void joinRoomOnOpen();
  void onWaitingApproval(const nlohmann::json& message);
  void onPasswordRequiredMessage();
  void onPasswordRejectedMessage();
  void onConnectionApproved(const nlohmann::json& message);
  void onOffer(const nlohmann::json& message);
  void onRemoteIceCandidate(const nlohmann::json& message);
  void onSignalingError(const nlohmann::json& message);
  void onReconnecting(const nlohmann::json& message);
  void notifyDisconnected();
  // Keeps a reason the host gave for ending the session, when it is one this viewer explains.
  bool noteEndReason(const std::string& reason);
  void onControlChannelOpen();
  void sendLocalCandidate(const std::string& candidateJson);
  void onPeerStateChange(const std::string& state);
  void setStatus(const std::string& text);
  void setError(const std::string& text);

  // ViewerOperations.cpp
  void startWorkerThreads();  // lifecycle mutex held
  void startFeedback();       // lifecycle mutex held
  void stopFeedback();
  void feedbackThread();
  void livenessStep();  // feedback thread
  void diagThread();
  void sendViewerScreen(const ScreenSize& size, bool matchRequested);
  [[nodiscard]] ScreenSize measureScreen() const;

  // ViewerReceivePath.cpp
  [[nodiscard]] KeyframeRecovery::Hooks recoveryHooks();
  [[nodiscard]] PresentationFeedback::Hooks feedbackHooks();
  [[nodiscard]] ControlHooks controlHooks();
  void wireReceiverCallbacks();
  void wireSecondaryReceiver(FrameReceiver& receiver, uint8_t slot, int physical);
  void enqueuePrimaryFrame(FinalizedFrame&& frame);

  // ViewerDecodePath.cpp
  [[nodiscard]] PrimaryDecodePath::Hooks decodeHooks();

  ViewerControllerDeps deps_;
  platform::Clock& clock_;
  std::unique_ptr<platform::NetworkAdapters> ownAdapters_;

  // Lifecycle.
  std::recursive_mutex teardownMutex_;  // held by disconnect for its whole run
  std::mutex lifecycleMutex_;           // running_ against thread starts and the re-join
  std::atomic<bool> running_{false};
  std::atomic<bool> connected_{false};
  mutable std::mutex endReasonMutex_;
  std::string endReason_;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<CallbackGate> gate_ = std::make_shared<CallbackGate>();

  // Collaborators, copied out under linkMutex_ by every user so that a callback running during
  // teardown or an offer's replacement never reaches a destroyed one.
  mutable std::mutex linkMutex_;
  std::shared_ptr<ViewerSignalingLink> signaling_;
  std::shared_ptr<ViewerPeerLink> peer_;

  // Session settings and identity, set by connect.
  mutable std::mutex settingsMutex_;
  SettingsData settings_;
  std::string roomCode_, viewerName_, viewerAvatar_, viewerCode_;
  std::string savedPasswordHash_;
  std::atomic<bool> fileChannelOpen_{false};
  // The user wants the host's sound: the setting at connect, then the last "request-audio" or
  // "stop-audio" the viewer sent.
  std::atomic<bool> audioWanted_{false};

  // Receive side.
  ReceivePipeline pipeline_;
  KeyframeRecovery recovery_;
  ProbeResponder probe_;
  PresentationFeedback feedbackSteps_;
  HostLiveness liveness_;
  ReceiverDiagnostics diagnostics_;
  std::function<void(FinalizedFrame&&)> primaryFrameSink_;  // under the receiver mutex
  std::unique_ptr<net::ViewerUdpTransport> udp_;
  // Steady ms of the last line about a data-channel message nested too deep.
  std::atomic<int64_t> lastDeepMessageLogMs_{std::numeric_limits<int64_t>::min() / 2};
  // Peer thread: false (with a rate-limited line) for a message nested deeper than any real
  // one, which is then dropped before anything copies or walks it.
  bool acceptPeerJson(const nlohmann::json& message, const char* channel);
  // Steady ms of the last line about datagrams of a display slot the host never announced.
  std::atomic<int64_t> lastUnmappedSlotLogMs_{std::numeric_limits<int64_t>::min() / 2};

  // The host's control messages, handled on the control worker.
  ControlMessageHandler messages_;

  // The main display's decode queue, decode thread and decoder.
  PrimaryDecodePath decode_{clock_, recovery_, feedbackSteps_.counters(), decodeHooks()};

  // Threads.
  ControlQueue control_;
  PeriodicThread feedback_;
  PeriodicThread diag_;
  std::thread rejoinThread_;  // under lifecycleMutex_

  // --- cursor and SubViewer members
  // Guards only the assembler: the channel's callback may still run while disconnect resets
  // it. Never held with the cursor mutex; a completed shape is committed after it is released.
  std::mutex cursorAssemblerMutex_;
  CursorShapeAssembler cursorShapeAssembler_;
  std::atomic<int64_t> cursorShapeBeginAtNs_{0};
  CursorRepaintRegistry cursorRepaint_;

  // --- side channel members
  struct ClipboardSide;                       // ViewerControllerClipboard.cpp
  std::shared_ptr<ClipboardSide> clipboard_;  // made on first use, under clipboardInitMutex_
  std::mutex clipboardInitMutex_;
  [[nodiscard]] ClipboardSide& clipboardSide();
  std::mutex audioPlayerMutex_;  // leaf: held only to copy or swap the pointer
  std::shared_ptr<channels::AudioPlayer> audioPlayer_;
  std::unique_ptr<channels::FileTransferClient> makeFileTransferClient();
  // Last member: destroyed (its upload thread joined) before the slots it calls.
  std::unique_ptr<channels::FileTransferClient> fileTransfer_{makeFileTransferClient()};
};

}  // namespace quendix::viewer
