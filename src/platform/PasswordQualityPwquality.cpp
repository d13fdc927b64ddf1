#include <pwquality.h>

#include <mutex>
#include <string>

#include "platform/PasswordQuality.h"

namespace quendix::platform {
namespace {

std::mutex gMutex;

// Default settings, not the machine's pwquality.conf: the rule must not change with a file an
// administrator set for login passwords. The length floor is left to the caller.
pwquality_settings_t* settings() {
  static pwquality_settings_t* const value = [] {
    pwquality_settings_t* s = pwquality_default_settings();
    if (s) pwquality_set_int_value(s, PWQ_SETTING_MIN_LENGTH, 6);
    return s;
  }();
  return value;
}

}  // namespace

void usePasswordDictionary(const std::string& path) {
  std::lock_guard lock(gMutex);
  pwquality_settings_t* s = settings();
  if (!s) return;
  (void)pwquality_set_str_value(s, PWQ_SETTING_DICT_PATH, path.empty() ? nullptr : path.c_str());
}

PasswordVerdict checkPasswordQuality(std::string_view password, std::string* reason) {
  const std::string text(password);
  std::lock_guard lock(gMutex);
  pwquality_settings_t* s = settings();
  if (!s) {
    if (reason) *reason = "no memory for the password checker";
    return PasswordVerdict::kUnavailable;
  }
  void* aux = nullptr;
  const int score = pwquality_check(s, text.c_str(), nullptr, nullptr, &aux);
  if (score >= 0) return PasswordVerdict::kAcceptable;
  char buffer[PWQ_MAX_ERROR_MESSAGE_LEN];
  const std::string message = pwquality_strerror(buffer, sizeof buffer, score, aux);
  if (reason) *reason = message;
  // A dictionary that cannot be opened makes every check fail the same way: that is no
  // verdict about the password.
  if (score == PWQ_ERROR_MEM_ALLOC ||
      (score == PWQ_ERROR_CRACKLIB_CHECK && message.find("error loading") != std::string::npos)) {
    return PasswordVerdict::kUnavailable;
  }
  return PasswordVerdict::kGuessable;
}

}  // namespace quendix::platform
