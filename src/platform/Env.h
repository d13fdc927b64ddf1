#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quendix::platform {

// The process environment, read through an interface so that tunables are tested without
// touching the real one. Each tunable applies its own parsing rule at the call site.
class Env {
 public:
  virtual ~Env() = default;
  // The value, or nothing when the variable is not set. Thread-safe.
  virtual std::optional<std::string> get(const std::string& name) const = 0;
};

// getenv. Lives for the whole process.
Env& systemEnv();

// A map-backed environment for tests.
class FakeEnv final : public Env {
 public:
  std::optional<std::string> get(const std::string& name) const override {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& name, const std::string& value) {
    std::lock_guard lock(mutex_);
    values_[name] = value;
  }
  void unset(const std::string& name) {
    std::lock_guard lock(mutex_);
    values_.erase(name);
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> values_;
};

}  // namespace quendix::platform
