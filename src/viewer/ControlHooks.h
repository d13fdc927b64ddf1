#pragma once
// What the host's control messages ask of the session that owns the receive path, the
// transport, the decoder, the audio player, the clipboard and the windows. Every hook is called
// on the control worker thread with no lock of the handler held; an empty hook is skipped (an
// empty predicate reads as false). A hook may throw: the message is then logged and dropped.
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "net/ViewerUdpTransport.h"

namespace quendix::viewer {

// Display slot of the video datagrams (low 8 bits of a logical id) -> host's physical display.
using LogicalDisplayMap = std::map<uint8_t, int32_t>;

// Sources of PRIMARY-AKF that the control messages start.
inline constexpr int kAkfSourceDisplaySwitch = 2;
inline constexpr int kAkfSourcePipelineReset = 3;

struct ControlHooks {
  // Sends on the "input" channel ("rtt-pong", "request-multimonitor"); dropped when closed.
  std::function<void(const nlohmann::json& message)> sendInput;

  // Under the receiver mutex: reset the primary receiver, drop every secondary receiver and
  // SubDisplayRuntime entry, recompute the SUB-AKF mask ("pipeline-reset", "screen-switched").
  std::function<void()> resetReceivePath;
  // "rtt-ping": the host pings before each bandwidth probe, which opens the probe's window.
  std::function<void()> onProbeAnnounced;
  // Zero framesOK, fecFails, fecRecovers, latePackets, totalPackets (not frameDrops) and the
  // arrival-jitter estimate ("pipeline-reset").
  std::function<void()> resetFeedbackCounters;
  // Set decodeResetRequested: the decode thread flushes its queue and releases the decoder.
  std::function<void()> requestDecoderReset;
  // Notify the decode thread's condition variable ("pipeline-reset", "view-paused" paused).
  std::function<void()> wakeDecodeThread;
  // akfEnteredMs = akfLastRequestMs = nowMs, akfDropped = akfRetries = 0, then enter
  // PRIMARY-AKF with this source and cause ("pipeline-reset", "screen-switched").
  std::function<void(int source, const std::string& cause, int64_t nowMs)> enterPrimaryAkf;
  // -1: no display index in the request.
  std::function<void(int displayIndex, const std::string& reason)> requestKeyframe;
  // The local pipeline reset (a changed "use-encoded-video" size).
  std::function<void()> resetPipeline;
  // Under the receiver mutex: the smoothed RTT for the primary and every secondary receiver.
  std::function<void(double rttMs)> setReceiversRtt;
  // Under the receiver mutex: applySubDisplayMap() (DisplayTopology.h) over the secondary
  // receivers and SubDisplayRuntime entries ("multimonitor-active").
  std::function<void(const LogicalDisplayMap& map)> applySubDisplayMap;

  // Restarts the UDP transport for the host's announced endpoint ("udp-endpoint").
  std::function<void(const net::HostUdpEndpoint& host, uint32_t transportEpoch)>
      startUdpReceiver;
  // Ends the repeats of the last "probe-response" ("probe-ack").
  std::function<void()> onProbeAck;

  // Whether the user wants the host's sound in this session: "audio-started" opens no player
  // otherwise.
  std::function<bool()> audioWanted;
  // Stop and destroy any player, create a new one and start it ("audio-started").
  std::function<void(int sampleRate, int channels)> startAudio;
  // Stop and destroy the player when there is one ("audio-stopped").
  std::function<void()> stopAudio;

  // The session's clipboard-sync flag.
  std::function<bool()> clipboardSyncEnabled;
  // Hands the text to the local clipboard's owner thread ("clipboard-sync").
  std::function<void(const std::string& utf8)> setLocalClipboard;
  // When set, "clipboard-sync" goes to the session's clipboard sync instead of the rules here.
  std::function<void(const nlohmann::json& message)> clipboardSync;

  // Repaint the cursor of the viewer window and every SubViewer window.
  std::function<void(const std::string& reason)> requestCursorRepaint;
  // Repaint the cursor of one display's window (negative: nothing).
  std::function<void(int displayIndex, const std::string& reason)> requestCursorRepaintForDisplay;

  // The host refused or ended "block-input" or "blank-screen" (the type): the session's copy
  // of blockRemoteInput or blankScreenDuringSession goes off, nothing is sent.
  std::function<void(const std::string& type)> dropRefusedRequest;

  // The session settings copy's multiMonitorSeparate.
  std::function<bool()> multiMonitorSeparate;
};

}  // namespace quendix::viewer
