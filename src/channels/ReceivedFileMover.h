#pragma once
// Moves received files to where the user saves them on a worker thread of its own: a move
// across file systems copies the whole file and flushes it, which takes seconds for a large
// file and must not hold the GUI thread. One move at a time, in the order asked. A move that
// does not happen (failed, or cancelled because the mover is going) leaves the file where it
// was, handed back through `done` so the caller can keep it.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quendix::channels {

class ReceivedFile;

class ReceivedFileMover {
 public:
  // Moves waiting at once; one asked beyond is refused.
  static constexpr size_t kMaxWaiting = 64;
  // Called on the worker thread: how far the move is (bytes copied of the whole; a rename
  // reports only the end). At most once per whole percent.
  using Progress = std::function<void(uint64_t done, uint64_t total)>;
  // Called on the worker thread once per move: whether the file is at its target, and the
  // file (still in its folder when not moved; already gone when moved).
  using Done = std::function<void(bool moved, std::shared_ptr<ReceivedFile> file)>;
  // Tests: called on the worker before each chunk of a copy is written (after its progress).
  using ChunkHook = std::function<void(uint64_t done, uint64_t total)>;

  explicit ReceivedFileMover(ChunkHook beforeChunk = {});
  // Cancels the move under way and those waiting (each reports `done` false, on the worker)
  // and returns without waiting for them: a step the worker cannot leave early (a flush to
  // disk) must not hold the caller, the GUI thread. A worker still busy is joined by a
  // process-wide reaper thread instead, at the latest when the process ends.
  ~ReceivedFileMover();
  ReceivedFileMover(const ReceivedFileMover&) = delete;
  ReceivedFileMover& operator=(const ReceivedFileMover&) = delete;

  // Queues the move of `file` to `target` (as ReceivedFile::moveTo). False when the queue is
  // full or the mover is going: nothing was queued and no callback will come.
  [[nodiscard]] bool move(std::shared_ptr<ReceivedFile> file, std::string target, bool replace,
                          Progress progress, Done done);

 private:
  struct Job {
    std::shared_ptr<ReceivedFile> file;
    std::string target;
    bool replace = false;
    Progress progress;
    Done done;
  };
  // What the worker uses; it co-owns it, so it may outlive the mover.
  struct State {
    ChunkHook beforeChunk;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    bool busy = false;  // a job is in hand
  };
  static void run(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace quendix::channels
