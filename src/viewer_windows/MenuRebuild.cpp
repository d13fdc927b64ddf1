/*
 * Collapses a burst of requests into one posted task by means of an atomic flag, which the task
 * clears before it rebuilds.
 */
#include "viewer_windows/MenuRebuild.h"

#include <utility>

namespace quendix::viewer_windows {

MenuRebuildCoalescer::MenuRebuildCoalescer(PostFn post, std::function<void()> rebuild)
    : post_(std::move(post)), state_(std::make_shared<State>()) {
  state_->rebuild = std::move(rebuild);
}

MenuRebuildCoalescer::~MenuRebuildCoalescer() = default;

void MenuRebuildCoalescer::request() {
  // Test and set are one step, so of two threads asking together only one posts.
  if (state_->pending.exchange(true)) return;
  // A strong pointer would keep the state alive in the queue and let the rebuild run after
  // destruction.
  std::weak_ptr<State> weak = state_;
  const bool posted = post_ && post_([weak] {
                        const auto state = weak.lock();
                        if (!state) return;
                        // Cleared before the rebuild: a change made while it runs asks for another.
                        state->pending.store(false);
                        if (state->rebuild) state->rebuild();
                      });
  if (!posted) state_->pending.store(false);
}

}  // namespace quendix::viewer_windows
