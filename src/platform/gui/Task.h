#pragma once

#include <concepts>
#include <memory>
#include <type_traits>
#include <utility>

namespace quendix::platform::gui {

// A move-only callable run once on the GUI thread. Move-only so that posted work can own its
// payload outright (a std::function would need copyable captures, so no unique_ptr payloads).
class Task {
 public:
  Task() = default;
  template <typename F>
  requires(!std::same_as<std::decay_t<F>, Task> && std::invocable<std::decay_t<F>&>)
      Task(F&& f)  // NOLINT(google-explicit-constructor): lambdas convert implicitly, as they do
                   // to std::function
      : impl_(std::make_unique<Model<std::decay_t<F>>>(std::forward<F>(f))) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void call() = 0;
  };
  template <typename F>
  struct Model final : Concept {
    explicit Model(F&& f) : fn(std::move(f)) {}
    explicit Model(const F& f) : fn(f) {}
    void call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

}  // namespace quendix::platform::gui
