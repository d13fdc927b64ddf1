#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/Clock.h"
#include "platform/Env.h"

// Small stateless helpers shared by the stores and the session code. Any thread.
namespace quendix {

// UTF-8 to UTF-16 up to the first NUL; each invalid byte sequence becomes U+FFFD.
std::u16string toWide(const std::string& utf8);
// UTF-16 to UTF-8 up to the first NUL; each unpaired surrogate becomes U+FFFD.
std::string toUtf8(const std::u16string& utf16);
// The length-based forms: the whole input, embedded NULs included.
std::u16string toWide(const char* utf8, size_t length);
std::string toUtf8(const char16_t* utf16, size_t length);

// The clock's wall time in UTC, whole seconds: "2025-03-01T10:00:00Z".
std::string utcIsoStamp(const platform::Clock& clock = platform::systemClock());
// The same time for file names: "20250301-100000".
std::string utcFileStamp(const platform::Clock& clock = platform::systemClock());

// The per-user data folder of the stores: "QuendixViewer" in the user's config folder.
std::string appDataDir();

// The signaling and web API server used when the user configured none.
inline constexpr const char* kDefaultServerHost = "signal.quendix.net";

std::string serverHostOrDefault(const std::string& host);
// "443" when `port` is empty; any other text unchanged (even "0").
std::string serverPortOrDefault(const std::string& port);

// "tr" when the language of the user's UI locale (LC_ALL, LC_MESSAGES, then LANG) is Turkish,
// else "en".
std::string defaultUiLanguage(const platform::Env& env = platform::systemEnv());

// The member's text when `value` is an object holding `name` as a string; "" otherwise. Never
// throws.
std::string readStringField(const nlohmann::json& value, const std::string& name);

}  // namespace quendix
