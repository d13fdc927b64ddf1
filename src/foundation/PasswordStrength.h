#pragma once

#include <string>
#include <string_view>

// The minimum strength of the unattended password: whoever knows it is let in without the host
// user's approval, so a password that a stranger guesses in a few tries is refused.
namespace quendix {

enum class PasswordWeakness {
  kNone,          // strong enough
  kTooShort,      // fewer than 8 characters
  kOneCharacter,  // one character repeated ("aaaaaaaa")
  kShortDigits,   // digits only, fewer than 10 (a date, a phone PIN, the device ID)
  kRun,           // each character one above or below the last ("12345678", "hgfedcba")
  kShortPattern,  // a unit of 2 to 4 characters repeated ("abababab", "12341234")
  kCommon,        // refused by the system's dictionary check ("password", "P@ssw0rd", "admin123")
  kDeviceId,      // the device's own ID, which everyone who connects sees
  kNoDictionary,  // the system's dictionary is missing: a new password cannot be checked
};

// Why `password` is too weak for unattended access, or kNone. `deviceId` is this device's
// 9-digit ID ("" when unknown). Characters are counted as UTF-8 code points; letters are
// compared without case. An empty password is "no password", not a weak one: kNone. Without the
// system's dictionary (cracklib-runtime) no password passes: kNoDictionary after the structural
// rules, since most common passwords pass those.
[[nodiscard]] PasswordWeakness unattendedPasswordWeakness(std::string_view password,
                                                          std::string_view deviceId = {});

// A short English reason for logs ("too short", ...); "" for kNone.
[[nodiscard]] const char* passwordWeaknessName(PasswordWeakness weakness);

// Whether `candidate` may be stored as the unattended password when `stored` is the one stored
// now: no password, a strong one, or the stored one unchanged (a weak password an earlier
// version accepted keeps working until the user changes it).
[[nodiscard]] bool unattendedPasswordMayReplace(std::string_view candidate, std::string_view stored,
                                                std::string_view deviceId = {});

}  // namespace quendix
