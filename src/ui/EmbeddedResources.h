#pragma once

#include <cstddef>
#include <span>

// Files built into the executable: the UI fonts (from Debian's fonts-inter,
// fonts-jetbrains-mono and fonts-material-design-icons-iconfont at build time) and our logo.
// Embedding them means the program shows the same texts whatever fonts the machine has.
namespace quendix::ui::resources {

std::span<const std::byte> interRegular();
std::span<const std::byte> interSemiBold();
std::span<const std::byte> interBold();
std::span<const std::byte> jetBrainsMonoBold();
std::span<const std::byte> materialIcons();
std::span<const std::byte> logoPng();

}  // namespace quendix::ui::resources
