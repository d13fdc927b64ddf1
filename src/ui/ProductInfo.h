#pragma once

// Fixed facts about the product shown on the About, Updates and Settings pages. The web site,
// developer, location and legal notice are neutral values of this build; the address is on a
// reserved domain so it never points at anyone's real site.
namespace quendix::ui::product {

inline constexpr const char* kVersionShort = "v1.0.26";
inline constexpr const char* kPlatform = "Linux (x64)";
inline constexpr const char* kWebsite = "https://www.quendix.example";
inline constexpr const char* kDeveloper = "Quendix Developers";
inline constexpr const char* kLocation = "Internet";
inline constexpr const char* kLegalNoticeTurkish =
    "© Quendix geliştiricileri. Tüm hakları saklıdır.";
inline constexpr const char* kLegalNoticeEnglish = "© The Quendix developers. All rights reserved.";
inline constexpr const char* kRecordingPathPlaceholder = "/home/.../Recordings";

}  // namespace quendix::ui::product
