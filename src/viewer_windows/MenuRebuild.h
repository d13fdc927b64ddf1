#pragma once
// Menu rebuild requests from any thread, coalesced: however many arrive before the GUI thread
// gets to it, one rebuild runs there.
#include <atomic>
#include <functional>
#include <memory>

namespace quendix::viewer_windows {

class MenuRebuildCoalescer {
 public:
  // Hands a task to the GUI thread; false when it was refused.
  using PostFn = std::function<bool(std::function<void()> task)>;

  // `rebuild` runs on the GUI thread. Posted tasks that run after this object is gone do
  // nothing.
  MenuRebuildCoalescer(PostFn post, std::function<void()> rebuild);
  ~MenuRebuildCoalescer();
  MenuRebuildCoalescer(const MenuRebuildCoalescer&) = delete;
  MenuRebuildCoalescer& operator=(const MenuRebuildCoalescer&) = delete;

  // Any thread; posts only while no rebuild is pending (a refused post leaves none pending).
  void request();

 private:
  struct State {
    std::atomic<bool> pending{false};
    std::function<void()> rebuild;
  };
  PostFn post_;
  std::shared_ptr<State> state_;
};

}  // namespace quendix::viewer_windows
