#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "platform/draw/Bitmap.h"

// Picture files (PNG, JPEG, BMP, GIF; other formats are refused) to premultiplied BGRA
// bitmaps, on gdk-pixbuf. Any thread; nothing is kept between calls.
namespace quendix::platform::draw {

// Pictures come from peers and servers: bound the bytes read and the pixels decoded so that a
// hostile picture cannot make the process allocate without limit.
inline constexpr size_t kMaxPictureBytes = 5 * 1024 * 1024;
inline constexpr int kMaxPictureSide = 4096;

// The picture's first frame, or nothing when the bytes are not a picture, exceed
// kMaxPictureBytes or decode to a side above kMaxPictureSide.
[[nodiscard]] std::optional<Bitmap> decodePicture(std::span<const std::byte> bytes);
// The same for a file; nothing when it cannot be read.
[[nodiscard]] std::optional<Bitmap> decodePictureFile(const std::string& path);

// The picture resampled to width × height by area averaging (each target pixel is the mean of
// the source pixels it covers); empty for an empty source or a side below 1.
[[nodiscard]] Bitmap scalePicture(const Bitmap& source, int width, int height);

// Writes the bitmap as a PNG file; false when it cannot be written (tests and artefacts).
[[nodiscard]] bool writePng(const Bitmap& bitmap, const std::string& path);

}  // namespace quendix::platform::draw
