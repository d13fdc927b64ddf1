#pragma once

#include <optional>
#include <string>

// Keeping passwords out of stored files and off the wire in clear text. Stateless apart from
// the user's key file; any thread; nothing here logs or throws.
namespace quendix {

// "ENC:" + base64 of the blob that only this user can turn back; "" for "" and when the
// value cannot be protected (the clear text is never returned in its place).
std::string protectSetting(const std::string& value);

// The clear text of a protectSetting() value. A value of at most 4 characters or without the
// case-sensitive "ENC:" prefix comes back unchanged (clear text of older versions); "" when
// the blob cannot be turned back (damaged, another user's, another machine's).
std::string unprotectSetting(const std::string& value);

// As unprotectSetting, but nothing when an "ENC:" value cannot be turned back (key file
// missing, damaged or another user's; blob damaged), so that a store can keep the stored
// value as it is rather than overwrite it with "".
std::optional<std::string> tryUnprotectSetting(const std::string& value);

// SHA-256 of all bytes of `text` as 64 lower-case hex digits.
std::string sha256Hex(const std::string& text);

// The one password hash the server speaks: sha256Hex("quendix:" + password); "" for "".
std::string hashUnattendedPassword(const std::string& password);

// The user's key file behind protectSetting (in a 0700 folder of the data folder).
std::string userSecretKeyPath();

}  // namespace quendix
