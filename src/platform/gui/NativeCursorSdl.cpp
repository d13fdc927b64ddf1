#include <SDL.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "platform/gui/NativeCursor.h"

namespace quendix::platform::gui {
namespace {

class SdlCursor final : public NativeCursor {
 public:
  SdlCursor(SDL_Cursor* cursor, bool owned, int width, int height, int hotX, int hotY)
      : NativeCursor(width, height, hotX, hotY), cursor_(cursor), owned_(owned) {}
  ~SdlCursor() override {
    if (owned_) SDL_FreeCursor(cursor_);
  }
  SdlCursor(const SdlCursor&) = delete;
  SdlCursor& operator=(const SdlCursor&) = delete;
  void* native() const override { return cursor_; }

 private:
  SDL_Cursor* cursor_;
  bool owned_;
};

SDL_SystemCursor sdlKind(SystemCursor kind) {
  switch (kind) {
    case SystemCursor::Arrow: return SDL_SYSTEM_CURSOR_ARROW;
    case SystemCursor::IBeam: return SDL_SYSTEM_CURSOR_IBEAM;
    case SystemCursor::Wait: return SDL_SYSTEM_CURSOR_WAIT;
    case SystemCursor::Crosshair: return SDL_SYSTEM_CURSOR_CROSSHAIR;
    case SystemCursor::WaitArrow: return SDL_SYSTEM_CURSOR_WAITARROW;
    case SystemCursor::SizeNwse: return SDL_SYSTEM_CURSOR_SIZENWSE;
    case SystemCursor::SizeNesw: return SDL_SYSTEM_CURSOR_SIZENESW;
    case SystemCursor::SizeWe: return SDL_SYSTEM_CURSOR_SIZEWE;
    case SystemCursor::SizeNs: return SDL_SYSTEM_CURSOR_SIZENS;
    case SystemCursor::SizeAll: return SDL_SYSTEM_CURSOR_SIZEALL;
    case SystemCursor::No: return SDL_SYSTEM_CURSOR_NO;
    case SystemCursor::Hand: return SDL_SYSTEM_CURSOR_HAND;
  }
  return SDL_SYSTEM_CURSOR_ARROW;
}

class SdlCursorFactory final : public CursorFactory {
 public:
  std::shared_ptr<NativeCursor> system(SystemCursor kind) override {
    auto& slot = system_.at(static_cast<size_t>(kind));
    if (!slot) {
      SDL_Cursor* cursor = SDL_CreateSystemCursor(sdlKind(kind));
      if (cursor == nullptr) return nullptr;
      // Never freed here: the shape may still be set somewhere, and SDL frees it when it quits.
      slot = std::make_shared<SdlCursor>(cursor, false, 0, 0, 0, 0);
    }
    return slot;
  }

  std::shared_ptr<NativeCursor> fromPremultipliedBgra(const uint8_t* pixels, int width,
                                                      int height, int stride, int hotX,
                                                      int hotY) override {
    if (pixels == nullptr || width <= 0 || height <= 0 || stride / 4 < width) return nullptr;
    // SDL's X11 backend copies height × pitch bytes into a width × height × 4 image, so the
    // rows are packed tight first whenever the caller's stride has padding.
    std::vector<uint8_t> packed;
    if (stride != width * 4) {
      const size_t row = static_cast<size_t>(width) * 4;
      packed.resize(row * static_cast<size_t>(height));
      for (int y = 0; y < height; ++y) {
        std::memcpy(packed.data() + row * y, pixels + static_cast<size_t>(stride) * y, row);
      }
      pixels = packed.data();
      stride = width * 4;
    }
    // ARGB8888 in memory order on a little-endian machine is B, G, R, A: the rows go as they
    // are. Xcursor takes premultiplied pixels, which is what the caller hands in.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
        const_cast<uint8_t*>(pixels), width, height, 32, stride, SDL_PIXELFORMAT_ARGB8888);
    if (surface == nullptr) return nullptr;
    hotX = std::clamp(hotX, 0, width - 1);
    hotY = std::clamp(hotY, 0, height - 1);
    SDL_Cursor* cursor = SDL_CreateColorCursor(surface, hotX, hotY);
    SDL_FreeSurface(surface);  // the cursor holds its own copy
    if (cursor == nullptr) return nullptr;
    return std::make_shared<SdlCursor>(cursor, true, width, height, hotX, hotY);
  }

 private:
  std::array<std::shared_ptr<NativeCursor>, kSystemCursorCount> system_;
};

}  // namespace

std::unique_ptr<CursorFactory> CursorFactory::create() {
  return std::make_unique<SdlCursorFactory>();
}

}  // namespace quendix::platform::gui
