#include "channels/ReceivedFileMover.h"

#include <vector>

#include "channels/ReceivedFile.h"

namespace quendix::channels {
namespace {

// Joins the workers of movers let go of in the middle of a move, so that no thread is left
// unjoined and the thread that let go never waits. Its own thread starts with the first worker
// handed over; at the end of the process it joins what is left (a flush that is under way).
class WorkerReaper {
 public:
  static WorkerReaper& instance() {
    static WorkerReaper reaper;
    return reaper;
  }
  ~WorkerReaper() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (reaper_.joinable()) reaper_.join();
    for (std::thread& worker : workers_) worker.join();
  }
  // False when no reaper thread could be started (the caller then joins itself).
  bool adopt(std::thread& worker) {
    std::lock_guard lock(mutex_);
    if (!reaper_.joinable()) {
      try {
        reaper_ = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        return false;
      }
    }
    workers_.push_back(std::move(worker));
    wake_.notify_all();
    return true;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !workers_.empty(); });
      if (workers_.empty()) return;
      std::thread worker = std::move(workers_.back());
      workers_.pop_back();
      lock.unlock();
      worker.join();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::thread> workers_;
  bool stopping_ = false;
  std::thread reaper_;
};

}  // namespace

ReceivedFileMover::ReceivedFileMover(ChunkHook beforeChunk) : state_(std::make_shared<State>()) {
  state_->beforeChunk = std::move(beforeChunk);
  worker_ = std::thread([state = state_] { run(state); });
}

ReceivedFileMover::~ReceivedFileMover() {
  bool busy = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    busy = state_->busy || !state_->jobs.empty();
  }
  state_->wake.notify_all();
  if (!worker_.joinable()) return;
  // An idle worker ends at once; a busy one may be inside a flush that cannot be cut short.
  if (busy && WorkerReaper::instance().adopt(worker_)) return;
  worker_.join();
}

bool ReceivedFileMover::move(std::shared_ptr<ReceivedFile> file, std::string target, bool replace,
                             Progress progress, Done done) {
  if (!file) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->stopping || state_->jobs.size() >= kMaxWaiting) return false;
    state_->jobs.push_back(
        {std::move(file), std::move(target), replace, std::move(progress), std::move(done)});
  }
  state_->wake.notify_all();
  return true;
}

void ReceivedFileMover::run(const std::shared_ptr<State>& state) {
  for (;;) {
    Job job;
    bool stopping = false;
    {
      std::unique_lock lock(state->mutex);
      state->busy = false;
      state->wake.wait(lock, [&] { return state->stopping || !state->jobs.empty(); });
      if (state->jobs.empty()) return;  // stopping, nothing left to hand back
      job = std::move(state->jobs.front());
      state->jobs.pop_front();
      state->busy = true;
      stopping = state->stopping;
    }
    bool moved = false;
    if (!stopping) {
      int lastPercent = -1;
      moved = job.file->moveTo(job.target, job.replace, [&](uint64_t done, uint64_t total) {
        {
          std::lock_guard lock(state->mutex);
          if (state->stopping) return false;  // the file stays where it was
        }
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent != lastPercent && job.progress) {
          lastPercent = percent;
          job.progress(done, total);
        }
        if (state->beforeChunk && done < total) state->beforeChunk(done, total);
        return true;
      });
    }
    if (job.done) job.done(moved, std::move(job.file));
  }
}

}  // namespace quendix::channels
