// Any bytes as H.264 access units into the libavcodec decoder: the first byte of each piece
// is its length (0 = the rest), and every piece is followed by draining the pictures.
#include <cstddef>
#include <cstdint>

#include "platform/H264Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using Status = quendix::platform::H264Decoder::Status;
  static auto decoder = quendix::platform::H264Decoder::create();
  if (!decoder->open(0, 0)) return 0;
  size_t at = 0;
  while (at < size) {
    size_t n = data[at++];
    if (n == 0 || n > size - at) n = size - at;
    int32_t code = 0;
    if (n > 0) (void)decoder->send(data + at, n, code);
    quendix::platform::DecodedPicture picture;
    for (int i = 0; i < 64 && decoder->receive(picture, code) == Status::kOk; ++i) {
      // Touch the first and last visible byte of the luma plane.
      if (picture.width > 0 && picture.height > 0) {
        volatile uint8_t sink = picture.planes[0][0];
        sink = picture.planes[0][(picture.height - 1) * picture.strides[0] + picture.width - 1];
        (void)sink;
      }
    }
    at += n;
  }
  return 0;
}
