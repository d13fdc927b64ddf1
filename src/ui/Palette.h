/*
 * Compile-time colour constants that the drawing code of the pages reads directly, so changing one
 * value here recolours each place that names it. Most are six-digit hex values passed to fromHex.
 * The constants are inline, so the header can be included from many source files and still define
 * each colour once.
 */
#pragma once

#include "platform/draw/Canvas.h"

// The main window's eighteen colours, defined by their hex values so every byte is exact.
namespace quendix::ui::palette {

using platform::draw::Colour;

inline constexpr Colour kSidebar = Colour::fromHex(0x1E1E2E);
inline constexpr Colour kHover = Colour::fromHex(0x29293B);
inline constexpr Colour kNavSelected = Colour::fromHex(0x333347);
inline constexpr Colour kContent = Colour::fromHex(0x2B2B3C);
// Also drawn as a ring round the presence dots on the recent page; a card filled with another
// colour would make that ring show.
inline constexpr Colour kCard = Colour::fromHex(0x363649);
inline constexpr Colour kBorder = Colour::fromHex(0x47475C);
inline constexpr Colour kStatusBar = Colour::fromHex(0x16161F);
inline constexpr Colour kAccent = Colour::fromHex(0xFF2D55);
inline constexpr Colour kAccentHover = Colour::fromHex(0xFF476B);
inline constexpr Colour kText = Colour::fromHex(0xFFFFFF);
inline constexpr Colour kTextSecondary = Colour::fromHex(0x8888AA);
inline constexpr Colour kTextMuted = Colour::fromHex(0x666680);
inline constexpr Colour kInput = Colour::fromHex(0x262636);
inline constexpr Colour kOutline = Colour::fromHex(0x525266);
inline constexpr Colour kSuccess = Colour::fromHex(0x279E5D);
inline constexpr Colour kSuccessLight = Colour::fromHex(0x2EB269);
inline constexpr Colour kDanger = Colour::fromHex(0xE74C3C);
inline constexpr Colour kWarning = Colour::fromHex(0xF1C40F);

// Colours of single drawings, rounded from their float components as round(f × 255).
inline constexpr Colour kPictureDefault = Colour::fromHex(0x26262E);  // 0.15, 0.15, 0.18
inline constexpr Colour kPictureLight = Colour::fromHex(0xE5E5EB);    // 0.9, 0.9, 0.92
// For example 0.89 × 255 = 226.95, which rounds to 227, or 0xE3.
inline constexpr Colour kFlagTurkishRed = Colour::fromHex(0xE31C2E);  // 0.89, 0.11, 0.18
inline constexpr Colour kFlagEnglishBlue = Colour::fromHex(0x00246B); // 0, 0.14, 0.42
inline constexpr Colour kFlagEnglishRed = Colour::fromHex(0xCF122B);  // 0.81, 0.07, 0.17
// Given as components because it needs an alpha: 0.45 × 255 = 114.75, rounded to 115.
inline constexpr Colour kDim = Colour{0, 0, 0, 115};                  // black at opacity 0.45

}  // namespace quendix::ui::palette
