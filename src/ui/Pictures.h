#pragma once

#include <optional>
#include <string>

#include "platform/draw/Bitmap.h"
#include "platform/draw/Canvas.h"

// Pictures that reach the main window as base64 (avatars) and the background colour of the
// circle each is shown in.
namespace quendix::ui {

// The circle colour when a picture gives none.
inline constexpr platform::draw::Colour kDefaultPictureColour{0x26, 0x26, 0x2E, 255};

struct EdgeColour {
  platform::draw::Colour colour = kDefaultPictureColour;
  // Set when the picture has a mostly transparent border: it is drawn inset on `colour`.
  bool inset = false;
};

// Decides the circle colour from eight edge pixels (and nine inner ones for a picture on a
// transparent background).
EdgeColour edgeAverageColour(const platform::draw::Bitmap& picture);

// Base64 (whitespace skipped, padding optional) of a picture file; nothing when the text is
// empty, not base64 or not a picture. `colour` gets the edge colour when a picture decodes.
std::optional<platform::draw::Bitmap> decodeBase64Bitmap(const std::string& base64,
                                                         EdgeColour* colour = nullptr);

}  // namespace quendix::ui
