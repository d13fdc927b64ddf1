/*
 * Reads variables with getenv through one shared object built on first use; a variable set to
 * nothing gives an empty string, not nullopt.
 */
#include "platform/Env.h"

#include <cstdlib>

namespace quendix::platform {
namespace {

class SystemEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

Env& systemEnv() {
  static SystemEnv env;
  return env;
}

}  // namespace quendix::platform
