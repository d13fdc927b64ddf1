/*
 * Each call from the presenting side appends to one shared call log and to a list for its kind,
 * then answers from what the test set beforehand. ensureTarget and uploadPicture answer from flags
 * that hold until changed, while present, represent and presentImage use up a queue of statuses. A
 * successful upload is also what lets represent reach that queue. One mutex covers the settings
 * and the records, and the getters hand out copies.
 */
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/gui/VideoPresenter.h"

namespace quendix::platform {

// A VideoPresenter that draws nothing: it records what it was asked and answers with scripted
// results, so presentation bookkeeping is tested without a GPU. Thread-safe, so a test may
// read the records while a render thread calls it.
class FakeVideoPresenter final : public gui::VideoPresenter {
 public:
  enum class Call { EnsureTarget, Upload, SetRects, Present, Represent, PresentImage };

  // What a present saw of its options (the images themselves are not kept).
  struct PresentRecord {
    Call call = Call::Present;
    bool sharpen = false;
    std::optional<gui::CursorSprite> cursor;  // image pointer not to be followed afterwards
    std::optional<gui::PixelSize> overlayStripSize;
    gui::PresentStatus status = gui::PresentStatus::Presented;
  };
  struct Rects {
    gui::VideoRect source, destination, target;
  };

  // Results of the coming present, represent and presentImage calls, in order; Presented once
  // the script runs out.
  void scriptStatuses(std::initializer_list<gui::PresentStatus> statuses) {
    std::lock_guard lock(mutex_);
    // Adds behind the statuses not yet used, so a second call extends the script instead of
    // replacing it. With only Failed queued, the next present returns Failed and the one after it
    // Presented.
    script_.insert(script_.end(), statuses.begin(), statuses.end());
  }
  void setEnsureTargetResult(bool ok) {
    std::lock_guard lock(mutex_);
    ensureTargetResult_ = ok;
  }
  void setUploadResult(bool ok) {
    std::lock_guard lock(mutex_);
    uploadResult_ = ok;
  }

  bool ensureTarget(int width, int height) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::EnsureTarget);
    // Recorded whatever the answer, so refused sizes are listed too.
    targets_.push_back({width, height});
    return ensureTargetResult_;
  }
  bool uploadPicture(const gui::PlaneImage& picture) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::Upload);
    uploads_.push_back({picture.width, picture.height});
    // Nothing clears this again: after one good upload, a later refused one still leaves represent
    // with a picture.
    if (uploadResult_) hasPicture_ = true;
    return uploadResult_;
  }
  void setRects(const gui::VideoRect& source, const gui::VideoRect& destination,
                const gui::VideoRect& target) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::SetRects);
    rects_.push_back({source, destination, target});
  }
  gui::PresentStatus present(const gui::PresentOptions& options) override {
    return record(Call::Present, options);
  }
  gui::PresentStatus represent(const gui::PresentOptions& options) override {
    // The check takes and frees the mutex itself, because both record functions lock it again and
    // it is not recursive. A refusal leaves the script untouched, so its front status waits for
    // the next call that draws on it.
    if (!hasPictureLocked()) return recordFixed(Call::Represent, gui::PresentStatus::Failed);
    return record(Call::Represent, options);
  }
  gui::PresentStatus presentImage(const gui::BgraImage& image) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(Call::PresentImage);
    images_.push_back({image.width, image.height});
    PresentRecord entry{Call::PresentImage, false, std::nullopt, std::nullopt, next()};
    presents_.push_back(entry);
    return entry.status;
  }

  std::vector<Call> calls() const { return locked(calls_); }
  std::vector<gui::PixelSize> targets() const { return locked(targets_); }
  std::vector<gui::PixelSize> uploads() const { return locked(uploads_); }
  std::vector<gui::PixelSize> images() const { return locked(images_); }
  std::vector<Rects> rects() const { return locked(rects_); }
  std::vector<PresentRecord> presents() const { return locked(presents_); }

 private:
  template <typename T>
  T locked(const T& value) const {
    // The returned copy is made before the guard is destroyed, so no other thread can grow the
    // vector while it is being copied.
    std::lock_guard lock(mutex_);
    return value;
  }
  bool hasPictureLocked() const {
    std::lock_guard lock(mutex_);
    return hasPicture_;
  }
  // The caller must hold mutex_; locking it here would deadlock record and presentImage.
  gui::PresentStatus next() {
    if (script_.empty()) return gui::PresentStatus::Presented;
    gui::PresentStatus status = script_.front();
    script_.pop_front();
    return status;
  }
  // Both lists grow under one lock, so the entries of presents_ keep the order in which their
  // calls stand in calls_.
  gui::PresentStatus record(Call call, const gui::PresentOptions& options) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    PresentRecord entry{call, options.sharpen, options.cursor, std::nullopt, next()};
    if (options.overlayStrip) {
      entry.overlayStripSize = gui::PixelSize{options.overlayStrip->width, options.overlayStrip->height};
    }
    presents_.push_back(entry);
    return entry.status;
  }
  gui::PresentStatus recordFixed(Call call, gui::PresentStatus status) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
    presents_.push_back({call, false, std::nullopt, std::nullopt, status});
    return status;
  }

  mutable std::mutex mutex_;
  std::deque<gui::PresentStatus> script_;
  bool ensureTargetResult_ = true;
  bool uploadResult_ = true;
  bool hasPicture_ = false;
  std::vector<Call> calls_;
  std::vector<gui::PixelSize> targets_, uploads_, images_;
  std::vector<Rects> rects_;
  std::vector<PresentRecord> presents_;
};

}  // namespace quendix::platform
