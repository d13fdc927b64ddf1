// Pictures as peers and servers send them: the input is a picture file (PNG, JPEG, BMP, GIF...)
// decoded, measured for its circle colour and scaled; the same bytes as base64 go through the
// avatar decoder.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/Base64.h"
#include "platform/draw/ImageCodec.h"
#include "ui/Pictures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix;
  auto bytes = std::as_bytes(std::span<const uint8_t>(data, size));
  if (auto picture = platform::draw::decodePicture(bytes)) {
    (void)ui::edgeAverageColour(*picture);
    (void)platform::draw::scalePicture(*picture, 1 + picture->width() / 7, 1 + picture->height() / 5);
  }
  std::string text = platform::base64Encode(std::string(reinterpret_cast<const char*>(data), size));
  ui::EdgeColour colour;
  (void)ui::decodeBase64Bitmap(text, &colour);
  // And the raw bytes taken as base64 text.
  (void)ui::decodeBase64Bitmap(std::string(reinterpret_cast<const char*>(data), size), &colour);
  return 0;
}
