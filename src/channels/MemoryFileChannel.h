#pragma once
// Two connected in-memory FileChannel ends for tests: each direction is delivered in order on
// its own thread, as a data channel delivers on the library's thread.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channels/FileChannel.h"

namespace quendix::channels {

class MemoryFileChannelPair {
 public:
  class End;
  MemoryFileChannelPair();
  ~MemoryFileChannelPair();  // stops both delivery threads
  MemoryFileChannelPair(const MemoryFileChannelPair&) = delete;
  MemoryFileChannelPair& operator=(const MemoryFileChannelPair&) = delete;

  std::shared_ptr<End> a;
  std::shared_ptr<End> b;
  // Stops delivery and discards what is queued.
  void close();
};

class MemoryFileChannelPair::End final : public FileChannel {
 public:
  using TextSlot = std::function<void(const nlohmann::json&)>;
  using BinarySlot = std::function<void(std::span<const uint8_t>)>;
  // Set before the first message arrives.
  TextSlot onText;
  BinarySlot onBinary;
  // Tests: every text this end sent, as serialised.
  std::vector<std::string> sentTexts();
  // Tests: pause delivery (messages stay queued, counted in bufferedAmount).
  void setPaused(bool paused);
  void setOpen(bool open);

  bool isOpen() const override;
  void sendText(const nlohmann::json& message) override;
  void sendBinary(std::span<const uint8_t> bytes) override;
  uint64_t bufferedAmount() const override;
  bool waitBufferedAtMost(uint64_t mark, std::chrono::milliseconds timeout) override;

  End() = default;
  ~End() override;

 private:
  friend class MemoryFileChannelPair;
  struct Item {
    bool binary = false;
    std::string data;
  };
  void start(End* peer);
  void stop();
  void run();

  End* peer_ = nullptr;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;  // what this end sent, delivered to peer_
  uint64_t queued_ = 0;
  bool paused_ = false;
  bool open_ = true;
  bool stopping_ = false;
  std::vector<std::string> sent_;
  std::thread thread_;
};

}  // namespace quendix::channels
