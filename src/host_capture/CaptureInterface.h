#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host_capture/CaptureTypes.h"
#include "host_capture/PcmSource.h"
#include "host_capture/RecordingTypes.h"

namespace quendix::platform {
class UdpSocket;
}  // namespace quendix::platform

namespace quendix::host {

class SenderQueue;
class UdpSender;

// The flat capture interface: every running capture sits in one process-wide registry under
// its id (1, 2, 3, ... in call order; a failed start consumes its id too). Any host thread may
// call these. An unknown capture or target gives the neutral result (0, -1, null, false or
// nothing) without a log line; nothing throws for it. Lock order: the registry lock, then a
// capture's targets lock; the capture threads never take the registry lock.

// Starts a capture thread for the display and waits until it is ready. -1 on failure.
int32_t CaptureStart(const CaptureStartParams& params);
// Stops the thread, stops and destroys every target, then the capture.
void CaptureStop(int32_t captureId);

// Adds a viewer's target (own socket, paced sender, queue and encoder); returns its local UDP
// port, 0 on failure (nothing stays registered then) or when `sid` is already a target.
uint16_t CaptureAddUdpTarget(int32_t captureId, const std::string& sid, int32_t vbvKbits,
                             uint32_t bitrateBps, uint32_t fps, int32_t crf);
void CaptureRemoveUdpTarget(int32_t captureId, const std::string& sid);
// Sets the viewer's address; false for a text that is not a dotted IPv4 address.
bool CaptureSetUdpTargetAddress(int32_t captureId, const std::string& sid,
                                const std::string& ipv4, uint16_t port);
void CaptureRequestKeyframe(int32_t captureId, const std::string& sid, const std::string& reason);
void CaptureSetBootstrapPending(int32_t captureId, uint32_t epoch);
void CaptureSetTargetPaused(int32_t captureId, const std::string& sid, bool paused);
void CaptureSetTargetCadenceFps(int32_t captureId, const std::string& sid, uint32_t fps);
// Sustained motion seen on the display (video, a scroll, a window dragged): the target's
// reference-frame cap takes it as motion evidence until `holdMs` from now.
void CaptureHoldTargetMotionHint(int32_t captureId, const std::string& sid, int64_t holdMs);
void CaptureSetCursorSnapshotArmed(int32_t captureId, bool armed);
CaptureStats CaptureGetStats(int32_t captureId);
uint32_t CaptureGetTargetPreEncodeSkips(int32_t captureId, const std::string& sid);

// The pointers and the socket stay valid until the target is removed or the capture stopped;
// the caller must not use them after asking for either.
UdpSender* CaptureGetSharedSender(int32_t captureId);
SenderQueue* CaptureGetTargetQueue(int32_t captureId, const std::string& sid);
UdpSender* CaptureGetTargetSender(int32_t captureId, const std::string& sid);
platform::UdpSocket* CaptureGetTargetSocket(int32_t captureId, const std::string& sid);

// Pending values the encode pass applies before the target's next encode (rate decisions of
// the governor reach the encoder and sender only through these). Unset: bitrate 0, VBV 0,
// cap -1; sender policy: link budget 0, the other five -1. A set bitrate or VBV also becomes
// the target's tier value, which the regime's dual-budget floors start from and a re-created
// encoder takes.
void CaptureSetTargetPendingRate(int32_t captureId, const std::string& sid, uint32_t bitrateBps,
                                 int32_t vbvKbits, int32_t crfCap);
// The governed rate while a ceiling holds it below the tier's rate (0 = none). The encoder
// then follows it whatever the regime's floors and rate-factor cap ask, with a VBV buffer the
// path drains in a short time; the next encode pass applies it.
void CaptureSetTargetRateCeiling(int32_t captureId, const std::string& sid, uint32_t ceilingBps);
void CaptureSetTargetPendingSenderPolicy(int32_t captureId, const std::string& sid,
                                         int32_t linkBudgetBps, int32_t fecPercent,
                                         int32_t frameCapFlag, int32_t pacingMode,
                                         int32_t containmentBudget, int32_t containmentPolicy);

// Requests of the host's viewer-message handlers. A recovery keyframe for the whole capture
// (served by the next pass, at most every 500 ms for send errors):
void CaptureRequestRecoveryKeyframe(int32_t captureId);
// Opens a target's protection window for `durationMs`: P-frames are held back until the
// keyframe that opens it went out and settled (recovery protection) or for the start-up.
enum class CaptureProtectionWindow { kRecoveryProtect, kStartupIntegrity };
void CaptureOpenProtectionWindow(int32_t captureId, const std::string& sid,
                                 CaptureProtectionWindow window, uint32_t durationMs);
// Holds the target's P-frames back while its sender is congested, until the next keyframe
// went out or `durationMs` passed.
void CaptureSuppressRecoveryPframes(int32_t captureId, const std::string& sid,
                                    uint32_t durationMs);

// Recording (Recording.h): at most one per capture, written to an MP4 file while it streams.
// Starts one unless the capture already records; true when the capture records afterwards.
bool CaptureStartRecording(int32_t captureId, const std::string& path);
// Stops the sound, finalises the file and deletes the recording.
void CaptureStopRecording(int32_t captureId);
// Display switch: pauses the recording and takes it out of the capture (the file stays open).
std::shared_ptr<Recording> CaptureDetachRecording(int32_t captureId);
// Continues a detached recording on another capture at its size (a new IDR first); an unknown
// capture finalises it.
void CaptureAttachRecording(int32_t captureId, std::shared_ptr<Recording> recording);
bool CaptureIsRecording(int32_t captureId);
RecordingStatus CaptureGetRecordingStatus(int32_t captureId);
// The sound of later recordings; unset: recordings are video only.
void CaptureSetRecordingPcmSourceFactory(PcmSourceFactory factory);

// True when at least one display can be captured (no display server: false).
bool CaptureIsAvailable();
// The displays in order; the primary one contains the desktop point (0, 0).
std::vector<DisplayInfo> CaptureListDisplays();

}  // namespace quendix::host
