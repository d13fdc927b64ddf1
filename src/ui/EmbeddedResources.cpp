/*
 * Gives the program its fonts and logo as byte spans over data linked into the executable. The
 * macro takes each length from the distance between two symbols, and nothing is copied or freed.
 */
#include "ui/EmbeddedResources.h"

// Start and end symbols of each file, defined by the generated EmbeddedResources.S.
#define QX_RESOURCE(name)                                                   \
  extern "C" const unsigned char qx_res_##name[];                          \
  extern "C" const unsigned char qx_res_##name##_end[];                    \
  std::span<const std::byte> name() {                                      \
    return std::span<const std::byte>(reinterpret_cast<const std::byte*>(qx_res_##name), \
                                      static_cast<size_t>(qx_res_##name##_end - qx_res_##name)); \
  }

namespace quendix::ui::resources {

// The argument becomes the function name and part of both symbol names, so it has to match the
// header and the assembly file.
QX_RESOURCE(interRegular)
QX_RESOURCE(interSemiBold)
QX_RESOURCE(interBold)
QX_RESOURCE(jetBrainsMonoBold)
QX_RESOURCE(materialIcons)
QX_RESOURCE(logoPng)

}  // namespace quendix::ui::resources
