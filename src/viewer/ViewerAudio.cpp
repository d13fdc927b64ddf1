// The session's audio player: created on "audio-started", dropped on "audio-stopped" and at
// disconnect; datagrams reach it from the UDP receive thread.
#include "channels/AudioPlayer.h"
#include "viewer/ViewerController.h"

namespace quendix::viewer {

void ViewerController::startAudioPlayer(int sampleRate, int channels) {
  std::shared_ptr<channels::AudioPlayer> old;
  {
    std::lock_guard lock(audioPlayerMutex_);
    old = std::move(audioPlayer_);
  }
  if (old) old->stop();
  old.reset();
  std::shared_ptr<channels::AudioPlayer> player =
      makeAudioPlayer ? makeAudioPlayer() : std::make_shared<channels::AudioPlayerPulse>();
  if (!player) return;
  // Started before it is published: the receive thread never sees a player without a decoder.
  // A failed start (logged by the player) still keeps the player, which then plays nothing.
  (void)player->start(sampleRate, channels);
  std::lock_guard lock(audioPlayerMutex_);
  audioPlayer_ = std::move(player);
}

void ViewerController::stopAudioPlayer() {
  std::shared_ptr<channels::AudioPlayer> old;
  {
    std::lock_guard lock(audioPlayerMutex_);
    old = std::move(audioPlayer_);
  }
  if (old) old->stop();
}

void ViewerController::deliverAudio(const uint8_t* payload, size_t size, uint16_t sequence) {
  std::shared_ptr<channels::AudioPlayer> player = audioPlayer();
  if (player) player->pushPacket(payload, size, sequence);
}

std::shared_ptr<channels::AudioPlayer> ViewerController::audioPlayer() {
  std::lock_guard lock(audioPlayerMutex_);
  return audioPlayer_;
}

}  // namespace quendix::viewer
