#include "platform/draw/ImageCodec.h"

#include <cairo.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <vector>

namespace quendix::platform::draw {
namespace {

struct LoaderGuard {
  GdkPixbufLoader* loader;
  bool oversized = false;
  ~LoaderGuard() {
    if (loader != nullptr) g_object_unref(loader);
  }
};

// Runs before any pixel is decoded: an oversized picture is shrunk to one pixel, so its pixel
// buffer is never allocated, and then refused.
void onSizePrepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* guard = static_cast<LoaderGuard*>(data);
  if (width > kMaxPictureSide || height > kMaxPictureSide || width <= 0 || height <= 0) {
    guard->oversized = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
  }
}

Bitmap fromPixbuf(const GdkPixbuf* pixbuf) {
  int width = gdk_pixbuf_get_width(pixbuf);
  int height = gdk_pixbuf_get_height(pixbuf);
  int channels = gdk_pixbuf_get_n_channels(pixbuf);
  int rowstride = gdk_pixbuf_get_rowstride(pixbuf);
  bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 || channels < 3) return {};
  const guint8* src = gdk_pixbuf_read_pixels(pixbuf);
  int stride = width * 4;
  std::vector<uint8_t> out(static_cast<size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    const guint8* s = src + static_cast<size_t>(y) * rowstride;
    uint8_t* d = out.data() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x, s += channels, d += 4) {
      unsigned a = alpha ? s[3] : 255;
      // Premultiplied, rounded to nearest.
      d[0] = static_cast<uint8_t>((s[2] * a + 127) / 255);
      d[1] = static_cast<uint8_t>((s[1] * a + 127) / 255);
      d[2] = static_cast<uint8_t>((s[0] * a + 127) / 255);
      d[3] = static_cast<uint8_t>(a);
    }
  }
  return Bitmap(width, height, stride, std::move(out));
}

// One axis of an area-averaging resample: the weights of the source cells that target cell
// `i` of `targetSize` covers.
struct Span {
  int first;
  std::vector<float> weights;
};

std::vector<Span> areaSpans(int sourceSize, int targetSize) {
  std::vector<Span> spans(targetSize);
  double scale = static_cast<double>(sourceSize) / targetSize;
  for (int i = 0; i < targetSize; ++i) {
    double from = i * scale;
    double to = (i + 1) * scale;
    int first = static_cast<int>(from);
    int last = std::min(sourceSize - 1, static_cast<int>(std::ceil(to) - 1));
    last = std::max(last, first);
    Span span{first, {}};
    double total = 0;
    for (int k = first; k <= last; ++k) {
      double w = std::min<double>(k + 1, to) - std::max<double>(k, from);
      if (w <= 0) w = 0;
      span.weights.push_back(static_cast<float>(w));
      total += w;
    }
    if (total <= 0) {
      span.weights.assign(span.weights.size(), 0.0f);
      span.weights[0] = 1.0f;
    } else {
      for (float& w : span.weights) w = static_cast<float>(w / total);
    }
    spans[i] = std::move(span);
  }
  return spans;
}

// The loader for the picture's format, by its first bytes: PNG, JPEG, BMP and GIF only, so
// the other loaders of the system never see outside bytes. Nullptr for anything else.
const char* sniffFormat(std::span<const std::byte> bytes) {
  auto at = [&](size_t i) { return i < bytes.size() ? static_cast<uint8_t>(bytes[i]) : 0; };
  if (at(0) == 0x89 && at(1) == 'P' && at(2) == 'N' && at(3) == 'G') return "png";
  if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpeg";
  if (at(0) == 'B' && at(1) == 'M') {
    // The BMP loader sizes its buffers from the headers before any size signal: the pixel
    // offset must lie inside the file and the sides within bounds.
    auto le32 = [&](size_t i) {
      return static_cast<uint32_t>(at(i) | (at(i + 1) << 8) | (at(i + 2) << 16)) |
             (static_cast<uint32_t>(at(i + 3)) << 24);
    };
    if (bytes.size() < 26 || le32(10) > bytes.size()) return nullptr;
    uint32_t infoSize = le32(14);
    int64_t width = 0;
    int64_t height = 0;
    if (infoSize == 12) {
      width = at(18) | (at(19) << 8);
      height = at(20) | (at(21) << 8);
    } else if (infoSize >= 40 && infoSize <= 124) {
      width = static_cast<int32_t>(le32(18));
      height = static_cast<int32_t>(le32(22));
    } else {
      return nullptr;
    }
    if (width < -kMaxPictureSide || width > kMaxPictureSide || height < -kMaxPictureSide ||
        height > kMaxPictureSide) {
      return nullptr;
    }
    return "bmp";
  }
  if (at(0) == 'G' && at(1) == 'I' && at(2) == 'F' && at(3) == '8') {
    // The GIF loader allocates its whole logical screen before any size signal: check it here.
    int width = at(6) | (at(7) << 8);
    int height = at(8) | (at(9) << 8);
    if (bytes.size() < 10 || width > kMaxPictureSide || height > kMaxPictureSide) return nullptr;
    return "gif";
  }
  return nullptr;
}

}  // namespace

std::optional<Bitmap> decodePicture(std::span<const std::byte> bytes) {
  if (bytes.empty() || bytes.size() > kMaxPictureBytes) return std::nullopt;
  const char* format = sniffFormat(bytes);
  if (format == nullptr) return std::nullopt;
  LoaderGuard guard{gdk_pixbuf_loader_new_with_type(format, nullptr)};
  if (guard.loader == nullptr) return std::nullopt;
  g_signal_connect(guard.loader, "size-prepared", G_CALLBACK(onSizePrepared), &guard);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(guard.loader, reinterpret_cast<const guchar*>(bytes.data()),
                                    bytes.size(), &error);
  if (error != nullptr) g_clear_error(&error);
  // Close in every case: the loader complains when it is released unclosed.
  bool closed = gdk_pixbuf_loader_close(guard.loader, &error);
  if (error != nullptr) g_clear_error(&error);
  if (!ok || !closed || guard.oversized) return std::nullopt;
  GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(guard.loader);  // owned by the loader
  if (pixbuf == nullptr) return std::nullopt;
  Bitmap bitmap = fromPixbuf(pixbuf);
  if (bitmap.empty()) return std::nullopt;
  return bitmap;
}

std::optional<Bitmap> decodePictureFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> bytes;
  bytes.resize(kMaxPictureBytes + 1);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  if (bytes.size() > kMaxPictureBytes) return std::nullopt;
  return decodePicture(std::as_bytes(std::span<const char>(bytes)));
}

Bitmap scalePicture(const Bitmap& source, int width, int height) {
  if (source.empty() || width < 1 || height < 1) return {};
  std::vector<Span> xs = areaSpans(source.width(), width);
  std::vector<Span> ys = areaSpans(source.height(), height);
  // Horizontal pass into floats, then vertical pass into bytes; premultiplied values average
  // correctly, so transparent pixels do not darken the edges.
  std::vector<float> rows(static_cast<size_t>(source.height()) * width * 4);
  for (int y = 0; y < source.height(); ++y) {
    const uint8_t* s = source.data() + static_cast<size_t>(y) * source.stride();
    float* d = rows.data() + static_cast<size_t>(y) * width * 4;
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const Span& span = xs[x];
      for (size_t k = 0; k < span.weights.size(); ++k) {
        const uint8_t* p = s + static_cast<size_t>(span.first + static_cast<int>(k)) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * span.weights[k];
      }
      for (int c = 0; c < 4; ++c) d[x * 4 + c] = acc[c];
    }
  }
  int stride = width * 4;
  std::vector<uint8_t> out(static_cast<size_t>(stride) * height);
  for (int y = 0; y < height; ++y) {
    const Span& span = ys[y];
    uint8_t* d = out.data() + static_cast<size_t>(y) * stride;
    for (int x = 0; x < width; ++x) {
      float acc[4] = {0, 0, 0, 0};
      for (size_t k = 0; k < span.weights.size(); ++k) {
        const float* p =
            rows.data() + (static_cast<size_t>(span.first + static_cast<int>(k)) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += p[c] * span.weights[k];
      }
      for (int c = 0; c < 4; ++c) {
        d[x * 4 + c] = static_cast<uint8_t>(std::clamp(acc[c] + 0.5f, 0.0f, 255.0f));
      }
    }
  }
  return Bitmap(width, height, stride, std::move(out));
}

bool writePng(const Bitmap& bitmap, const std::string& path) {
  if (bitmap.empty()) return false;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(bitmap.data()), CAIRO_FORMAT_ARGB32, bitmap.width(),
      bitmap.height(), bitmap.stride());
  bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS &&
            cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace quendix::platform::draw
