#include "platform/draw/FontSystem.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>
#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

namespace quendix::platform::draw {

std::unique_ptr<FontSystem> FontSystem::create() {
  // The system configuration and fonts stay the fallbacks; the embedded files join only this
  // configuration, which nothing outside this process reads.
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return nullptr;
  PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
  if (map == nullptr) {
    FcConfigDestroy(config);
    return nullptr;
  }
  pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
  std::unique_ptr<FontSystem> fonts(new FontSystem());
  fonts->config_ = config;
  fonts->fontMap_ = map;
  return fonts;
}

FontSystem::~FontSystem() {
  if (fontMap_ != nullptr) g_object_unref(static_cast<PangoFontMap*>(fontMap_));
  if (config_ != nullptr) FcConfigDestroy(static_cast<FcConfig*>(config_));
  // The memory descriptors of the font files stay open for the life of the process: FreeType
  // faces cached inside Pango and fontconfig may read them until the process ends.
}

bool FontSystem::registerEmbeddedFont(std::span<const std::byte> bytes, std::string_view debugName) {
  if (bytes.empty() || config_ == nullptr) return false;
  // fontconfig adds fonts by file name: an anonymous memory file named through /proc keeps the
  // bytes out of the file system.
  std::string name = "quendix-font-" + std::string(debugName);
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0) return false;
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    written += static_cast<size_t>(n);
  }
  std::string path = "/proc/self/fd/" + std::to_string(fd);
  FcConfig* config = static_cast<FcConfig*>(config_);
  if (!FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    ::close(fd);
    return false;
  }
  ++registered_;
  // The font map caches what it found before; it must see the new file.
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(static_cast<PangoFontMap*>(fontMap_)));
  return true;
}

bool FontSystem::hasFamily(std::string_view family) const {
  if (config_ == nullptr) return false;
  std::string wanted(family);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(wanted.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* set = FcFontList(static_cast<FcConfig*>(config_), pattern, objects);
  bool found = false;
  if (set != nullptr) {
    for (int i = 0; i < set->nfont && !found; ++i) {
      FcChar8* name = nullptr;
      for (int k = 0; FcPatternGetString(set->fonts[i], FC_FAMILY, k, &name) == FcResultMatch; ++k) {
        if (strcasecmp(reinterpret_cast<const char*>(name), wanted.c_str()) == 0) {
          found = true;
          break;
        }
      }
    }
    FcFontSetDestroy(set);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return found;
}

}  // namespace quendix::platform::draw
