#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The fonts the main window draws with, registered privately: font files handed over as bytes
// (embedded into the executable) are added to a fontconfig configuration of this process
// alone, beside the system's fonts, so the user's desktop never sees them. GUI thread.
namespace quendix::platform::draw {

class FontSystem {
 public:
  // A private configuration that also loads the system's fonts (for fallbacks). Nullptr when
  // fontconfig cannot be initialised (permanent).
  [[nodiscard]] static std::unique_ptr<FontSystem> create();
  ~FontSystem();
  FontSystem(const FontSystem&) = delete;
  FontSystem& operator=(const FontSystem&) = delete;

  // Adds one font file given as bytes; false when fontconfig did not take it (not a font, no
  // memory descriptor). The bytes are copied.
  [[nodiscard]] bool registerEmbeddedFont(std::span<const std::byte> bytes,
                                          std::string_view debugName);
  // True when a font of exactly this family (any weight) is known, embedded or system.
  [[nodiscard]] bool hasFamily(std::string_view family) const;

  // The Pango font map on this configuration, as an opaque pointer for CairoCanvas.
  void* nativeFontMap() const { return fontMap_; }

 private:
  FontSystem() = default;
  void* config_ = nullptr;   // FcConfig
  void* fontMap_ = nullptr;  // PangoFontMap
  int registered_ = 0;
};

}  // namespace quendix::platform::draw
