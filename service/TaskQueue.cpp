/*
 * Hands tasks from producer threads to a worker through one list, with limits for the service, for
 * each viewer and for all viewers together. Each viewer's Share holds iterators to its input
 * entries in that list, so merging and eviction find them without a scan of the whole queue; list,
 * shares and counters must change together under mutex_. Input is classified first, then merged,
 * queued or dropped so that a press and its release share one fate. The worker calls take() in a
 * loop, which also timestamps the running task for longestBusyMs(). Methods ending in Locked
 * expect mutex_ to be held.
 */
#include "TaskQueue.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "foundation/Logger.h"

namespace quendix::service {

namespace {
constexpr const char* kTag = "Service";
// Viewers whose share is empty but which still hold keys: forgotten past this many.
constexpr size_t kMaxIdleShares = 4096;

// A monotonic clock, so changes to the system time cannot distort the busy time.
int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Function-local statics are built on first use, so a queue constructed during static
// initialisation still finds the registry ready.
std::mutex& registryMutex() {
  static std::mutex m;
  return m;
}
std::set<TaskQueue*>& registry() {
  static std::set<TaskQueue*> queues;
  return queues;
}

// The pointer refers into `message` and is good only until that object changes or goes away.
const nlohmann::json* member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

// Two scrolls merge when they fall on the same display.
bool sameDisplay(const nlohmann::json& a, const nlohmann::json& b) {
  const nlohmann::json* da = member(a, "displayIndex");
  const nlohmann::json* db = member(b, "displayIndex");
  // Two scrolls that both lack a display match; one with and one without do not.
  if (!da || !db) return !da && !db;
  return *da == *db;
}

// The later scroll with both scrolls' deltas; a non-finite or missing delta counts as 0.
nlohmann::json mergeScroll(const nlohmann::json& earlier, nlohmann::json later) {
  // Apart from the deltas, all members come from the later scroll. Deltas 3 and -1 give 2; a delta
  // missing on both sides is written as 0.
  for (const char* key : {"deltaX", "deltaY"}) {
    double sum = 0;
    for (const nlohmann::json* m : {&earlier, static_cast<const nlohmann::json*>(&later)}) {
      const nlohmann::json* d = member(*m, key);
      if (d && d->is_number() && std::isfinite(d->get<double>())) sum += d->get<double>();
    }
    // Two huge finite deltas can add up to infinity; the later scroll then keeps its own value.
    if (std::isfinite(sum)) later[key] = sum;
  }
  return later;
}

}  // namespace

TaskQueue::TaskQueue() {
  std::lock_guard lock(registryMutex());
  registry().insert(this);
}

TaskQueue::~TaskQueue() {
  std::lock_guard lock(registryMutex());
  registry().erase(this);
}

int64_t TaskQueue::longestBusyMs() {
  const int64_t now = steadyNs();
  int64_t longest = 0;
  // Holding the registry lock during the scan keeps the queues alive, since their destructor needs
  // it to deregister. The order is registry first, then queue; taking them the other way round
  // elsewhere could deadlock.
  std::lock_guard lock(registryMutex());
  for (TaskQueue* q : registry()) {
    std::lock_guard queueLock(q->mutex_);
    // `now` was read before the locks, so a task taken since then gives a negative time, which
    // std::max discards.
    if (q->busySinceNs_ != 0) longest = std::max(longest, (now - q->busySinceNs_) / 1000000);
  }
  return longest;
}

// Whatever does not fit a known shape stays kOther with an empty key: it is still queued, but
// takes no part in merging or in press and release tracking.
TaskQueue::InputEvent TaskQueue::classify(const nlohmann::json& message) {
  InputEvent event;
  if (!message.is_object()) return event;
  const nlohmann::json* type = member(message, "type");
  if (!type || !type->is_string()) return event;
  const std::string& t = type->get_ref<const std::string&>();
  if (t == "mousemove") {
    event.kind = InputClass::kMotion;
  } else if (t == "scroll") {
    event.kind = InputClass::kScroll;
  } else if (t == "keydown" || t == "keyup") {
    const nlohmann::json* code = member(message, "code");
    // Without a code nothing is pressed (the character follows as "text-input").
    if (code && code->is_string() && !code->get_ref<const std::string&>().empty()) {
      event.kind = t == "keydown" ? InputClass::kPress : InputClass::kRelease;
      // The prefix keeps keys apart from mouse buttons, and the cut at 64 bytes bounds what a
      // viewer can make the held sets store.
      event.key = "key:" + code->get_ref<const std::string&>().substr(0, 64);
    }
  } else if (t == "mousedown" || t == "mouseup") {
    const nlohmann::json* button = member(message, "button");
    if (button && button->is_number_integer()) {
      event.kind = t == "mousedown" ? InputClass::kPress : InputClass::kRelease;
      event.key = "button:" + std::to_string(button->get<int64_t>());
    }
  }
  return event;
}

bool TaskQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (serviceTasks_ >= kLimit) {
      ++dropped_.service;
      logDropLocked({}, Kind::kControl);
      return false;
    }
    // The empty viewer name marks the entry as the service's own; take() relies on it to lower the
    // right counter.
    tasks_.push_back(Entry{std::move(task), {}, Kind::kControl, {}, {}, {}, false});
    ++serviceTasks_;
  }
  cv_.notify_one();
  return true;
}

TaskQueue::Share& TaskQueue::shareLocked(const std::string& viewer) {
  if (shares_.size() >= kMaxIdleShares && !shares_.contains(viewer)) {
    // Only shares without tasks may go, as the others are still counted and referred to by queued
    // entries. A forgotten viewer loses its held and dropped keys, so a later release goes through
    // the ordinary room check.
    std::erase_if(shares_, [](const auto& s) { return s.second.tasks == 0; });
  }
  return shares_[viewer];
}

// With 256 input events queued a viewer's next input finds no room, while its control tasks still
// fit until its total reaches 1024 or all viewers together reach 16384.
bool TaskQueue::roomLocked(const Share& share, Kind kind) const {
  if (share.tasks >= kViewerLimit || viewerTasks_ >= kViewersLimit) return false;
  return kind != Kind::kInput || share.inputs.size() < kViewerInputLimit;
}

void TaskQueue::pushLocked(Entry entry, Share& share) {
  // Read before the move below. The iterator stored next stays valid while other entries come and
  // go, which is why tasks_ is a std::list.
  const bool input = entry.kind == Kind::kInput;
  tasks_.push_back(std::move(entry));
  if (input) share.inputs.push_back(std::prev(tasks_.end()));
  ++share.tasks;
  ++viewerTasks_;
}

// May erase the share, so callers must not touch their reference afterwards. This also clears the
// empty share that shareLocked has just made for a refused newcomer.
void TaskQueue::dropLocked(const std::string& viewer, Kind kind, Share& share) {
  (kind == Kind::kInput ? dropped_.viewerInput : dropped_.viewerControl) += 1;
  logDropLocked(viewer, kind);
  if (share.idle()) shares_.erase(viewer);
}

bool TaskQueue::post(const std::string& viewer, Kind kind, std::function<void()> task) {
  if (viewer.empty()) return post(std::move(task));
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    Share& share = shareLocked(viewer);
    // A control task makes room by pushing out an input event; an input event only a move.
    const bool room =
        roomLocked(share, kind) || evictInputLocked(viewer, share, kind == Kind::kInput);
    if (!room) {
      dropLocked(viewer, kind, share);
      return false;
    }
    pushLocked(Entry{std::move(task), viewer, kind, {}, {}, {}, false}, share);
  }
  cv_.notify_one();
  return true;
}

bool TaskQueue::postInput(const std::string& viewer, nlohmann::json message, InputRunner run) {
  if (viewer.empty() || !run) return false;
  // Done before the lock and before `message` is moved away; the event keeps its own copy of the
  // key.
  const InputEvent event = classify(message);
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    Share& share = shareLocked(viewer);
    // A move or scroll right behind one of its sort is merged into it: no new entry.
    if ((event.kind == InputClass::kMotion || event.kind == InputClass::kScroll) &&
        !share.inputs.empty()) {
      // Only the viewer's newest input event is a candidate, so a move never passes a click: move,
      // press, move stays three entries. The merged event keeps the older one's place in the
      // queue, ahead of control tasks posted in between.
      Entry& last = *share.inputs.back();
      if (last.event.kind == event.kind &&
          (event.kind == InputClass::kMotion || sameDisplay(last.message, message))) {
        last.message = event.kind == InputClass::kMotion ? std::move(message)
                                                          : mergeScroll(last.message, message);
        last.run = std::move(run);
        return true;
      }
    }
    Entry entry{{}, viewer, Kind::kInput, std::move(message), std::move(run), event, false};
    if (event.kind == InputClass::kRelease) {
      if (share.held.erase(event.key) > 0) {
        // Its press was taken: so is the release, whatever the share holds.
        pushLocked(std::move(entry), share);
        return true;
      }
      // Erasing the mark makes it swallow a single release. A release with neither record falls
      // through to the room check.
      if (share.pressDropped.erase(event.key) > 0) {
        dropLocked(viewer, Kind::kInput, share);
        return false;
      }
    }
    const bool room =
        roomLocked(share, Kind::kInput) || evictInputLocked(viewer, share, /*movesOnly=*/true);
    if (event.kind == InputClass::kPress) {
      const bool held = share.held.contains(event.key);
      // At the limit of 64 held keys a new key is refused, but repeats of a held one still pass.
      if (room && (held || share.held.size() < kMaxHeld)) {
        // For keydown A, keydown A, keyup A only the first press opens; eviction may drop the
        // second on its own.
        entry.opens = !held;
        share.held.insert(event.key);
        // The key counts as held again, so its next release must go through and not be swallowed
        // for an earlier dropped press.
        share.pressDropped.erase(event.key);
        pushLocked(std::move(entry), share);
        return true;
      }
      // A repeat of a held key may go alone: the key's release is still to come.
      if (!held && share.pressDropped.size() < kMaxHeld) share.pressDropped.insert(event.key);
      dropLocked(viewer, Kind::kInput, share);
      return false;
    }
    if (!room) {
      dropLocked(viewer, Kind::kInput, share);
      return false;
    }
    pushLocked(std::move(entry), share);
  }
  cv_.notify_one();
  return true;
}

// Removes the list entry first, through the iterator that the share is about to forget. It leaves
// `held` to the caller and keeps even an idle share, because callers go on using the reference.
void TaskQueue::eraseLocked(Share& share, size_t inputIndex) {
  tasks_.erase(share.inputs[inputIndex]);
  share.inputs.erase(share.inputs.begin() + static_cast<std::ptrdiff_t>(inputIndex));
  --share.tasks;
  --viewerTasks_;
  ++dropped_.viewerInput;
}

bool TaskQueue::evictInputLocked(const std::string& viewer, Share& share, bool movesOnly) {
  auto find = [&](auto&& match) -> std::optional<size_t> {
    for (size_t i = 0; i < share.inputs.size(); ++i) {
      if (match(*share.inputs[i])) return i;
    }
    return std::nullopt;
  };
  std::optional<size_t> victim = find([](const Entry& e) {
    return e.event.kind == InputClass::kMotion || e.event.kind == InputClass::kScroll;
  });
  if (!victim && !movesOnly) {
    victim = find([](const Entry& e) { return e.event.kind == InputClass::kOther; });
    if (!victim) {
      // Dropping a repeat leaves the key's state right: its opening press was taken earlier and
      // its release is still let through.
      victim = find([](const Entry& e) { return e.event.kind == InputClass::kPress && !e.opens; });
    }
  }
  if (victim) {
    eraseLocked(share, *victim);
    logDropLocked(viewer, Kind::kInput);
    return true;
  }
  // An input event may not push out another key's press; only a control task goes further.
  if (movesOnly) return false;
  const std::optional<size_t> press =
      find([](const Entry& e) { return e.event.kind == InputClass::kPress && e.opens; });
  if (!press) return false;
  // The press goes with every later event of its key up to and including its release; with
  // no release queued yet, the release to come goes too.
  const std::string key = share.inputs[*press]->event.key;
  eraseLocked(share, *press);
  bool released = false;
  // Removing an entry moves the next one to index i, so i advances only past other keys. From
  // press A, press B, release A, evicting A leaves press B. Stopping at the first release spares a
  // later press of the same key.
  for (size_t i = *press; i < share.inputs.size() && !released;) {
    const Entry& e = *share.inputs[i];
    if (e.event.key != key) {
      ++i;
      continue;
    }
    released = e.event.kind == InputClass::kRelease;
    eraseLocked(share, i);
  }
  if (!released) {
    // Moves the key from held to dropped, so that postInput swallows the release when it arrives.
    share.held.erase(key);
    share.pressDropped.insert(key);
  }
  logDropLocked(viewer, Kind::kInput);
  return true;
}

void TaskQueue::logDropLocked(const std::string& viewer, Kind kind) {
  unsigned long long heldBack = 0;
  // Callers raise the counters first, so a logged line includes the drop that caused it. Lines are
  // limited, but the counters still cover the drops in between.
  if (!dropLog_.allow(steadyNs(), heldBack)) return;
  QLOG(1, kTag, "Task queue: %s dropped%s%s (dropped so far: service %llu, viewer control %llu, "
       "viewer input %llu)%s",
       viewer.empty() ? "a service task" : (kind == Kind::kInput ? "an input event" : "a task"),
       viewer.empty() ? "" : " of viewer ", viewer.substr(0, 64).c_str(),
       static_cast<unsigned long long>(dropped_.service),
       static_cast<unsigned long long>(dropped_.viewerControl),
       static_cast<unsigned long long>(dropped_.viewerInput), heldBackSuffix(heldBack).c_str());
}

bool TaskQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    delayed_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  // The worker may be sleeping towards a later deadline and has to work out its wait again.
  cv_.notify_one();
  return true;
}

bool TaskQueue::take(std::function<void()>& task) {
  std::unique_lock lock(mutex_);
  // Coming back for more means that the previous task is finished.
  busySinceNs_ = 0;
  while (true) {
    if (closed_) return false;
    const auto now = std::chrono::steady_clock::now();
    // Due delayed tasks go ahead of the queued ones, so a long queue cannot hold them up.
    if (!delayed_.empty() && delayed_.begin()->first <= now) {
      task = std::move(delayed_.begin()->second);
      delayed_.erase(delayed_.begin());
      busySinceNs_ = steadyNs();
      return true;
    }
    if (!tasks_.empty()) {
      Entry entry = std::move(tasks_.front());
      tasks_.pop_front();
      if (entry.viewer.empty()) {
        --serviceTasks_;
      } else {
        --viewerTasks_;
        auto share = shares_.find(entry.viewer);
        if (share != shares_.end()) {
          --share->second.tasks;
          // The viewer's oldest input event is the queue's front when it is an input event.
          if (entry.kind == Kind::kInput && !share->second.inputs.empty()) {
            // The list node is already gone, so this iterator may only be discarded, never
            // dereferenced.
            share->second.inputs.pop_front();
          }
          // A share with held keys or dropped presses outlives its tasks, since the releases to
          // come depend on it.
          if (share->second.idle()) shares_.erase(share);
        }
      }
      if (entry.run) {
        // The closure owns the message from here on, so later moves can no longer merge into it,
        // and the worker runs it without the lock.
        task = [run = std::move(entry.run), message = std::move(entry.message)] { run(message); };
      } else {
        task = std::move(entry.task);
      }
      busySinceNs_ = steadyNs();
      return true;
    }
    if (delayed_.empty()) {
      cv_.wait(lock);
    } else {
      // A copy: close() may free the entry while this waits, and the wait reads its deadline
      // again when it wakes.
      const auto due = delayed_.begin()->first;
      // Any wake-up, early or spurious, goes round the loop and checks everything again.
      cv_.wait_until(lock, due);
    }
  }
}

void TaskQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Queued tasks are destroyed without running and are not counted as drops. This happens under
    // mutex_, so nothing a task captures may call into the queue from its destructor.
    tasks_.clear();
    delayed_.clear();
    shares_.clear();
    serviceTasks_ = viewerTasks_ = 0;
    // A task still running at this point no longer counts as busy.
    busySinceNs_ = 0;
  }
  cv_.notify_all();
}

uint64_t TaskQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_.service + dropped_.viewerControl + dropped_.viewerInput;
}

TaskQueue::Dropped TaskQueue::droppedByKind() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace quendix::service
