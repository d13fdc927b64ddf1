#include "channels/ReceivedFileMover.h"

#include "channels/ReceivedFile.h"

namespace quendix::channels {

ReceivedFileMover::ReceivedFileMover(ChunkHook beforeChunk)
    : beforeChunk_(std::move(beforeChunk)), worker_([this] { run(); }) {}

ReceivedFileMover::~ReceivedFileMover() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool ReceivedFileMover::move(std::shared_ptr<ReceivedFile> file, std::string target, bool replace,
                             Progress progress, Done done) {
  if (!file) return false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || jobs_.size() >= kMaxWaiting) return false;
    jobs_.push_back(
        {std::move(file), std::move(target), replace, std::move(progress), std::move(done)});
  }
  wake_.notify_all();
  return true;
}

void ReceivedFileMover::run() {
  for (;;) {
    Job job;
    bool stopping = false;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, nothing left to hand back
      job = std::move(jobs_.front());
      jobs_.pop_front();
      stopping = stopping_;
    }
    bool moved = false;
    if (!stopping) {
      int lastPercent = -1;
      moved = job.file->moveTo(job.target, job.replace, [&](uint64_t done, uint64_t total) {
        {
          std::lock_guard lock(mutex_);
          if (stopping_) return false;  // the file stays where it was
        }
        const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
        if (percent != lastPercent && job.progress) {
          lastPercent = percent;
          job.progress(done, total);
        }
        if (beforeChunk_ && done < total) beforeChunk_(done, total);
        return true;
      });
    }
    if (job.done) job.done(moved, std::move(job.file));
  }
}

}  // namespace quendix::channels
