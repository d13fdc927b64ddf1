/*
 * Wraps libopus encoder and decoder states in owning objects, created through factories that
 * return null with an error code on failure. The state is held as a void pointer, cast back for
 * each call and destroyed with its wrapper. Encoding takes a fixed frame count per call, while
 * decoding sizes its output from what the packet held.
 */
#include "channels/OpusCodec.h"

#include <opus/opus.h>

#include <limits>

namespace quendix::channels {

std::unique_ptr<OpusAudioEncoder> OpusAudioEncoder::create(int32_t sampleRate, int32_t channels,
                                                           int& error) {
  error = 0;
  OpusEncoder* enc = opus_encoder_create(sampleRate, channels, OPUS_APPLICATION_AUDIO, &error);
  if (error != OPUS_OK || !enc) {
    if (enc) opus_encoder_destroy(enc);
    // A null state reported as OK gets an error code, so a null result never comes with a success
    // code.
    if (error == OPUS_OK) error = OPUS_INTERNAL_ERROR;
    return nullptr;
  }
  // Their results are not needed: a refused setting leaves Opus's own default.
  (void)opus_encoder_ctl(enc, OPUS_SET_BITRATE(64000));
  (void)opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_MUSIC));
  (void)opus_encoder_ctl(enc, OPUS_SET_COMPLEXITY(5));
  return std::unique_ptr<OpusAudioEncoder>(new OpusAudioEncoder(enc));
}

OpusAudioEncoder::~OpusAudioEncoder() { opus_encoder_destroy(static_cast<OpusEncoder*>(state_)); }

// Reads 960 samples per channel, so stereo input must hold 1920 floats.
int32_t OpusAudioEncoder::encode(const float* pcm, uint8_t* out, size_t outCapacity) {
  // Clamped before the cast, as a larger capacity would not fit Opus's 32-bit size.
  const auto cap = static_cast<opus_int32>(
      outCapacity > static_cast<size_t>(std::numeric_limits<opus_int32>::max())
          ? std::numeric_limits<opus_int32>::max()
          : outCapacity);
  return opus_encode_float(static_cast<OpusEncoder*>(state_), pcm, kFrames, out, cap);
}

std::unique_ptr<OpusAudioDecoder> OpusAudioDecoder::create(int32_t sampleRate, int32_t channels,
                                                           int& error) {
  error = 0;
  OpusDecoder* dec = opus_decoder_create(sampleRate, channels, &error);
  if (error != OPUS_OK || !dec) {
    if (dec) opus_decoder_destroy(dec);
    if (error == OPUS_OK) error = OPUS_INTERNAL_ERROR;
    return nullptr;
  }
  return std::unique_ptr<OpusAudioDecoder>(new OpusAudioDecoder(dec, channels));
}

OpusAudioDecoder::~OpusAudioDecoder() { opus_decoder_destroy(static_cast<OpusDecoder*>(state_)); }

int32_t OpusAudioDecoder::decode(const uint8_t* data, size_t size, std::vector<float>& out) {
  if (size > static_cast<size_t>(std::numeric_limits<opus_int32>::max())) return OPUS_BAD_ARG;
  // Room for the longest packet comes first, 5760 * 2 = 11520 floats in stereo; a 960-frame result
  // then shrinks it to 1920, and an error empties it.
  out.resize(static_cast<size_t>(kMaxFrames) * static_cast<size_t>(channels_));
  const int n = opus_decode_float(static_cast<OpusDecoder*>(state_), data,
                                  static_cast<opus_int32>(size), out.data(), kMaxFrames, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) * static_cast<size_t>(channels_) : 0);
  return n;
}

}  // namespace quendix::channels
