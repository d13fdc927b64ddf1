#pragma once

#include <string>
#include <string_view>

namespace quendix::platform {

enum class PasswordVerdict {
  kAcceptable,   // the system's checker finds nothing against it
  kGuessable,    // a dictionary word, a mangled one, or too simple or systematic
  kUnavailable,  // the checker or its dictionary cannot be used here
};

// The system's password checker (libpwquality with the cracklib dictionary) on `password`
// alone: its dictionary and simplicity checks, with the library's own length floor at its
// lowest (callers keep their own length rule). `reason`, when given, gets the checker's text.
// Any thread (calls are serialised: the dictionary code is not thread-safe).
[[nodiscard]] PasswordVerdict checkPasswordQuality(std::string_view password,
                                                   std::string* reason = nullptr);

// The dictionary the checker reads: cracklib's path without its ".pwd" ending; "" (the start)
// is the system's. For a machine whose dictionary lies elsewhere, and for tests.
void usePasswordDictionary(const std::string& path);

}  // namespace quendix::platform
