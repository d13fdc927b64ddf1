/*
 * Passes messages between two in-process ends, each with a queue of what it sent and a thread that
 * hands those items to the other end's slots. One mutex per end guards its queue, byte count and
 * flags, and one condition variable wakes both the delivery thread and callers waiting for the
 * buffer to drain. Slots must be set before traffic starts, as they are read without a lock.
 */
#include "channels/MemoryFileChannel.h"

#include "channels/FileTransferWire.h"
#include "foundation/BoundedJson.h"

namespace quendix::channels {

MemoryFileChannelPair::MemoryFileChannelPair()
    : a(std::make_shared<End>()), b(std::make_shared<End>()) {
  // Both ends exist before either thread starts, since a thread calls into its peer through a raw
  // pointer that does not keep the peer alive.
  a->start(b.get());
  b->start(a.get());
}

MemoryFileChannelPair::~MemoryFileChannelPair() { close(); }

void MemoryFileChannelPair::close() {
  a->stop();
  b->stop();
}

MemoryFileChannelPair::End::~End() { stop(); }

void MemoryFileChannelPair::End::start(End* peer) {
  peer_ = peer;
  thread_ = std::thread([this] { run(); });
}

void MemoryFileChannelPair::End::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    open_ = false;
    queue_.clear();
    queued_ = 0;
  }
  cv_.notify_all();
  // A slot may close the pair from this very thread, which cannot join itself. A repeated stop
  // finds nothing left to join.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MemoryFileChannelPair::End::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    cv_.wait(lock, [&] { return stopping_ || (!paused_ && !queue_.empty()); });
    if (stopping_) return;
    Item item = std::move(queue_.front());
    queue_.pop_front();
    // Unlocked while the slot runs, so the slot can itself send or query this end without
    // deadlock.
    lock.unlock();
    if (item.binary) {
      if (peer_->onBinary) {
        peer_->onBinary(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(item.data.data()),
                                                 item.data.size()));
      }
    } else if (peer_->onText) {
      // Bounded as the data channel's own parse is: a deep text never becomes a deep tree.
      auto message = parseJsonBounded(item.data, kMaxMessageDepth);
      if (!message.is_discarded()) {
        try {
          peer_->onText(message);
        } catch (const std::exception&) {
          // As the data channel does: a throwing slot drops that message.
        }
      }
    }
    lock.lock();
    // Subtracted only after the slot returns, so a message being delivered still counts as
    // buffered.
    queued_ -= item.data.size();
    cv_.notify_all();
  }
}

std::vector<std::string> MemoryFileChannelPair::End::sentTexts() {
  std::lock_guard lock(mutex_);
  return sent_;
}

void MemoryFileChannelPair::End::setPaused(bool paused) {
  {
    std::lock_guard lock(mutex_);
    paused_ = paused;
  }
  cv_.notify_all();
}

void MemoryFileChannelPair::End::setOpen(bool open) {
  std::lock_guard lock(mutex_);
  // Closing only refuses new sends; messages already queued are still delivered.
  open_ = open;
}

bool MemoryFileChannelPair::End::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void MemoryFileChannelPair::End::sendText(const nlohmann::json& message) {
  // Serialised before the lock is taken: dump throws on invalid UTF-8, and then nothing has been
  // recorded or queued.
  std::string text = message.dump();
  std::lock_guard lock(mutex_);
  if (!open_) return;
  sent_.push_back(text);
  queued_ += text.size();
  queue_.push_back({false, std::move(text)});
  cv_.notify_all();
}

void MemoryFileChannelPair::End::sendBinary(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  queued_ += bytes.size();
  queue_.push_back({true, std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())});
  cv_.notify_all();
}

uint64_t MemoryFileChannelPair::End::bufferedAmount() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

bool MemoryFileChannelPair::End::waitBufferedAtMost(uint64_t mark,
                                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Stopping ends the wait early, so the count is checked again: the result is true only when it
  // is at or below the mark.
  return cv_.wait_for(lock, timeout, [&] { return stopping_ || queued_ <= mark; }) &&
         queued_ <= mark;
}

}  // namespace quendix::channels
