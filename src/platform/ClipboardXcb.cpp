/*
 * Serves and reads the X11 CLIPBOARD selection over a connection of its own. Callers leave read
 * and write requests under mutex_, wake the service thread through an eventfd and wait on
 * resultCv_; that thread handles the events, answers other programs and posts the results. Texts
 * too large for one request travel in INCR chunks, paced by the receiver deleting a property.
 * Ownership changes are passed to a second thread that runs the watchers, so a callback may wait
 * for a read without blocking the thread that must complete it.
 */
#include "platform/ClipboardXcb.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Utf8.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {

std::string clipboardTextFromBytes(std::string_view bytes, bool latin1) {
  if (auto nul = bytes.find('\0'); nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::string out;
  out.reserve(bytes.size());
  if (latin1) {
    // The unsigned type matters: byte 0xE9 must become code point U+00E9, not a negative value.
    for (unsigned char c : bytes) appendUtf8(out, c);
    return out;
  }
  for (char32_t c : decodeUtf8(bytes, BadUtf8::kReplace)) appendUtf8(out, c);
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// One incremental transfer we serve to a requestor.
struct IncrSend {
  xcb_window_t requestor = 0;
  xcb_atom_t property = 0;
  xcb_atom_t type = 0;
  std::string data;
  size_t offset = 0;
  bool finished = false;  // the zero-length end marker was written
  Clock::time_point lastActivity;
};

// The one read in flight (from another owner).
struct PendingRead {
  uint64_t id = 0;
  bool active = false;
  bool triedString = false;  // UTF8_STRING was refused; STRING asked for
  bool incr = false;
  bool latin1 = false;
  // The size from the INCR announcement, or 0 when the owner gave none.
  size_t incrAnnounced = 0;
  std::string data;
  Clock::time_point deadline;
};

class ClipboardXcb final : public Clipboard {
 public:
  ClipboardXcb(const std::string& display, ClipboardXcbOptions options, std::string& error)
      : options_(options) {
    conn_ = xcbConnect(display.c_str(), nullptr);
    if (!conn_ || xcb_connection_has_error(conn_)) {
      error = "Cannot open display " + display;
      return;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_xfixes_id);
    if (!ext || !ext->present) {
      error = "The display has no XFixes";
      return;
    }
    xfixesEvent_ = ext->first_event;
    // XFixes requires the client to negotiate a version before its other requests; the answer
    // itself is not needed.
    auto* version = xcb_xfixes_query_version_reply(
        conn_, xcb_xfixes_query_version(conn_, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION),
        nullptr);
    free(version);

    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    const uint32_t mask = XCB_CW_EVENT_MASK;
    // Property changes on this window announce the chunks of an incoming INCR transfer.
    const uint32_t values[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, screen->root_visual, mask, values);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    string_ = XCB_ATOM_STRING;
    text_ = atom("TEXT");
    textPlain_ = atom("text/plain;charset=utf-8");
    targets_ = atom("TARGETS");
    incr_ = atom("INCR");
    property_ = atom("QUENDIX_CLIPBOARD");
    xcb_xfixes_select_selection_input(conn_, window_, clipboard_,
                                      XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
    xcb_flush(conn_);
    // Requests beyond the server's maximum would be refused: serve larger texts by INCR.
    const size_t maxRequest = static_cast<size_t>(xcb_get_maximum_request_length(conn_)) * 4;
    // The maximum is given in 4-byte units, and 1024 bytes are kept back for the request's own
    // fields. A maximum of 65535 units is 262140 bytes, so the ceiling is 261116 and a threshold
    // of 262144 would be lowered to it. The lower bound of 1 keeps a chunk from being empty, which
    // would signal the end of a transfer.
    const size_t ceiling = maxRequest > 4096 ? maxRequest - 1024 : 3072;
    incrThreshold_ = std::clamp<size_t>(options_.incrThresholdBytes, 1, ceiling);
    if (xcb_connection_has_error(conn_)) {
      error = "The display connection failed";
      return;
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
      error = "eventfd failed";
      return;
    }
    try {
      thread_ = std::thread([this] { serve(); });
      notifier_ = std::thread([this] { notifyLoop(); });
    } catch (const std::exception&) {
      error = "Cannot start the clipboard threads";
      // The first thread may already be running when the second fails to start, and must be joined
      // before the object goes.
      stopThreads();
      return;
    }
    ok_ = true;
  }

  ~ClipboardXcb() override {
    // Both threads must have ended before the descriptor and the connection they use are closed.
    stopThreads();
    if (wakeFd_ >= 0) close(wakeFd_);
    if (conn_) xcb_disconnect(conn_);
  }

  [[nodiscard]] bool ok() const { return ok_; }

  uint64_t watch(std::function<void()> onChange) override {
    std::lock_guard lock(watchMutex_);
    watchers_[++nextWatch_] = std::move(onChange);
    return nextWatch_;
  }

  void unwatch(uint64_t id) override {
    std::unique_lock lock(watchMutex_);
    watchers_.erase(id);
    // On the notification thread the running callback is the caller itself, so waiting for it to
    // return would never end.
    if (std::this_thread::get_id() == notifier_.get_id()) return;
    // A read the callback waits on ends now, so that this returns promptly.
    if (calling_ == id) cancelReads();
    watchIdle_.wait(lock, [&] { return calling_ != id; });
  }

  // Our own text is returned directly. Otherwise one request at a time goes to the service thread,
  // which normally reports a timeout itself; the extra 200 ms lets that answer arrive. If none
  // comes, clearing readRequest_ makes finishRead() drop a late result, and readAbort_ has the
  // service thread forget the transfer. A cancellation counts only if it comes after cancelMark
  // was taken.
  ReadResult readText(std::chrono::milliseconds timeout) override {
    if (!ok_) return {};
    std::lock_guard serial(readSerial_);
    std::unique_lock lock(mutex_);
    if (owned_) return {Status::kOk, ownText_, ownText_.size()};
    const uint64_t id = ++nextRead_;
    const uint64_t cancelMark = cancelCount_;
    readRequest_ = id;
    readDeadline_ = Clock::now() + timeout;
    readDone_ = false;
    lock.unlock();
    wake();
    lock.lock();
    resultCv_.wait_until(lock, Clock::now() + timeout + std::chrono::milliseconds(200), [&] {
      return (readDone_ && readResultId_ == id) || cancelCount_ != cancelMark || stopping_;
    });
    if (readDone_ && readResultId_ == id) return readResult_;
    readRequest_ = 0;
    readAbort_ = true;
    lock.unlock();
    wake();
    return {};
  }

  bool writeText(const std::string& utf8) override {
    if (!ok_) return false;
    std::unique_lock lock(mutex_);
    // Each write has its own id, so callers writing at the same time each collect their own
    // result.
    const uint64_t id = ++nextWrite_;
    writes_.push_back({id, utf8});
    lock.unlock();
    wake();
    lock.lock();
    resultCv_.wait_until(lock, Clock::now() + std::chrono::seconds(2),
                         [&] { return writeResults_.count(id) != 0 || stopping_; });
    auto it = writeResults_.find(id);
    if (it == writeResults_.end()) return false;
    const bool result = it->second;
    writeResults_.erase(it);
    return result;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return a;
  }

  // The eventfd keeps its count until it is read, so a wake sent before the service thread reaches
  // poll() is not lost, and several wakes merge into one.
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
  }

  void cancelReads() {
    std::lock_guard lock(mutex_);
    ++cancelCount_;
    resultCv_.notify_all();
  }

  // Flags are set under the mutex their waiters use, so no thread can check the flag and then miss
  // the notification. Waiting callers are released first, which lets a callback stuck in a read
  // return before its thread is joined.
  void stopThreads() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      resultCv_.notify_all();
    }
    {
      std::lock_guard lock(watchMutex_);
      notifyStop_ = true;
      notifyCv_.notify_all();
    }
    if (wakeFd_ >= 0) wake();
    if (thread_.joinable()) thread_.join();
    if (notifier_.joinable()) notifier_.join();
  }

  // --- notification thread: one pass over the watchers per burst of changes.
  void notifyLoop() {
    std::unique_lock lock(watchMutex_);
    while (true) {
      notifyCv_.wait(lock, [&] { return notifyStop_ || changed_; });
      if (notifyStop_) return;
      changed_ = false;
      // Watchers can come and go while the lock is released for a callback, so the pass works from
      // a list of ids and looks each one up again.
      std::vector<uint64_t> ids;
      for (auto& [id, fn] : watchers_) ids.push_back(id);
      for (uint64_t id : ids) {
        auto it = watchers_.find(id);
        if (it == watchers_.end()) continue;
        // A copy, since the callback may unwatch itself and so erase the stored function while it
        // runs.
        auto fn = it->second;
        calling_ = id;
        lock.unlock();
        try {
          fn();
        } catch (...) {
          // A callback's failure must not end the clipboard's notifications.
        }
        lock.lock();
        calling_ = 0;
        watchIdle_.notify_all();
        if (notifyStop_) return;
      }
    }
  }

  void signalChange() {
    std::lock_guard lock(watchMutex_);
    changed_ = true;
    notifyCv_.notify_all();
  }

  // --- service thread
  void serve() {
    pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      // Commands wait for replies, and xcb may queue events it meets on the way. Those no longer
      // make the descriptor readable, so the queue is drained after the commands and before
      // poll(); otherwise they could sit there until something else arrived.
      runCommands();
      while (xcb_generic_event_t* event = xcb_poll_for_event(conn_)) {
        handleEvent(event);
        free(event);
      }
      checkDeadlines();
      xcb_flush(conn_);
      if (xcb_connection_has_error(conn_)) {
        failRead();
        std::unique_lock lock(mutex_);
        // The display is gone: refuse later calls without spinning.
        ok_ = false;
        resultCv_.wait(lock, [&] { return stopping_; });
        return;
      }
      // Idle: sleep until the display or a caller wakes us; deadlines need a tick.
      const int rc = poll(fds, 2, read_.active || !incrSends_.empty() ? 50 : -1);
      if (rc > 0 && (fds[1].revents & POLLIN)) {
        uint64_t value = 0;
        [[maybe_unused]] auto n = read(wakeFd_, &value, sizeof value);
      }
    }
  }

  void runCommands() {
    std::deque<std::pair<uint64_t, std::string>> writes;
    uint64_t request = 0;
    bool abort = false;
    {
      std::lock_guard lock(mutex_);
      writes.swap(writes_);
      request = readRequest_;
      abort = readAbort_;
      readAbort_ = false;
    }
    for (auto& [id, text] : writes) {
      const bool result = takeOwnership(std::move(text));
      std::lock_guard lock(mutex_);
      writeResults_[id] = result;
      resultCv_.notify_all();
    }
    // After a caller gave up, `request` is 0 or the id of a newer read, so neither matches the old
    // transfer and it is dropped before a new one starts.
    if (abort && (!read_.active || read_.id != request)) read_ = PendingRead{};
    if (request != 0 && (!read_.active || read_.id != request)) startRead(request);
  }

  bool takeOwnership(std::string text) {
    {
      std::lock_guard lock(mutex_);
      ownText_ = std::move(text);
      owned_ = true;
    }
    xcb_set_selection_owner(conn_, window_, clipboard_, XCB_CURRENT_TIME);
    // Taking a selection has no reply of its own, so the owner is queried to learn whether the
    // display accepted it; if not, the text stored above is withdrawn.
    auto* reply =
        xcb_get_selection_owner_reply(conn_, xcb_get_selection_owner(conn_, clipboard_), nullptr);
    const bool ours = reply && reply->owner == window_;
    free(reply);
    if (!ours) {
      std::lock_guard lock(mutex_);
      owned_ = false;
      ownText_.clear();
    }
    return ours;
  }

  void startRead(uint64_t id) {
    read_ = PendingRead{};
    read_.id = id;
    read_.active = true;
    {
      std::lock_guard lock(mutex_);
      read_.deadline = readDeadline_;
    }
    // Removes anything an earlier read left, so that it is not taken for this answer.
    xcb_delete_property(conn_, window_, property_);
    xcb_convert_selection(conn_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
  }

  void finishRead(ReadResult result) {
    const uint64_t id = read_.id;
    // Cleared even if the caller is gone, so later events for this transfer are ignored.
    read_ = PendingRead{};
    std::lock_guard lock(mutex_);
    if (readRequest_ != id) return;  // the caller gave up
    readRequest_ = 0;
    readResult_ = std::move(result);
    readResultId_ = id;
    readDone_ = true;
    resultCv_.notify_all();
  }

  void failRead() {
    if (read_.active) finishRead({});
  }

  void checkDeadlines() {
    const auto now = Clock::now();
    if (read_.active && now > read_.deadline) finishRead({});
    // A requestor that stopped taking INCR chunks is forgotten.
    std::erase_if(incrSends_, [&](const IncrSend& s) {
      // Five seconds without a property deletion end the transfer and free its copy of the text.
      if (now - s.lastActivity < std::chrono::seconds(5)) return false;
      const uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
      xcb_change_window_attributes(conn_, s.requestor, XCB_CW_EVENT_MASK, none);
      return true;
    });
  }

  // Reads (and deletes) our property; false when it is missing.
  bool takeProperty(xcb_atom_t& type, std::string& bytes, size_t& after) {
    // One unit beyond the cap: 262145 units of 4 bytes, or 1048580 bytes. The server deletes the
    // property only when the whole value was fetched; a longer one leaves its remainder in
    // `after`.
    const uint32_t longs = static_cast<uint32_t>(kMaxReadBytes / 4 + 1);
    auto* reply = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, longs),
        nullptr);
    if (!reply) return false;
    type = reply->type;
    const int length = xcb_get_property_value_length(reply);
    bytes.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                 static_cast<size_t>(std::max(length, 0)));
    after = reply->bytes_after;
    const bool found = reply->type != XCB_ATOM_NONE;
    free(reply);
    return found;
  }

  void onSelectionNotify(const xcb_selection_notify_event_t* e) {
    if (!read_.active || e->requestor != window_ || e->selection != clipboard_) return;
    if (e->property == XCB_ATOM_NONE) {
      // UTF-8 is asked for first and STRING only after a refusal; the flag ensures that a second
      // refusal ends the read instead of asking again.
      if (!read_.triedString) {
        read_.triedString = true;
        xcb_convert_selection(conn_, window_, clipboard_, string_, property_, XCB_CURRENT_TIME);
        return;
      }
      finishRead({Status::kNoText, "", 0});
      return;
    }
    xcb_atom_t type = 0;
    std::string bytes;
    size_t after = 0;
    if (!takeProperty(type, bytes, after)) {
      finishRead({Status::kNoText, "", 0});
      return;
    }
    if (type == incr_) {
      read_.incr = true;
      // The property's type is INCR here and says nothing about the text, so the encoding follows
      // from the target that was requested.
      read_.latin1 = read_.triedString;
      if (bytes.size() >= 4) {
        uint32_t announced = 0;
        memcpy(&announced, bytes.data(), 4);
        read_.incrAnnounced = announced;
      }
      if (read_.incrAnnounced > kMaxReadBytes) {
        // Past the cap: the size alone is enough to refuse it.
        finishRead({Status::kOk, "", read_.incrAnnounced});
      }
      return;  // the delete above asked the owner for the first chunk
    }
    if (after > 0) {
      // Too long to carry, so only the size is reported: for 3000000 bytes, 1048580 were fetched
      // and 1951420 remain, which add up to the full length.
      finishRead({Status::kOk, "", bytes.size() + after});
      return;
    }
    const bool latin1 = type == string_;
    if (type != utf8_ && type != string_ && type != text_ && type != textPlain_) {
      finishRead({Status::kNoText, "", 0});
      return;
    }
    std::string text = clipboardTextFromBytes(bytes, latin1);
    const size_t size = text.size();
    finishRead({text.empty() ? Status::kNoText : Status::kOk, std::move(text), size});
  }

  void onPropertyNotify(const xcb_property_notify_event_t* e) {
    if (e->window == window_) {
      // Ordinary answers and the INCR announcement also change this property, before their
      // SelectionNotify arrives; read_.incr keeps them from being taken as chunks. Our own
      // deletions are filtered out by the state.
      if (!read_.active || !read_.incr || e->atom != property_ ||
          e->state != XCB_PROPERTY_NEW_VALUE) {
        return;
      }
      xcb_atom_t type = 0;
      std::string bytes;
      size_t after = 0;
      if (!takeProperty(type, bytes, after)) return;
      // An empty chunk is the owner's end marker. Decoding waits until here because a chunk
      // boundary may split a UTF-8 character.
      if (bytes.empty()) {
        std::string text = clipboardTextFromBytes(read_.data, read_.latin1);
        const size_t size = text.size();
        finishRead({text.empty() ? Status::kNoText : Status::kOk, std::move(text), size});
        return;
      }
      read_.data += bytes;
      if (read_.data.size() > kMaxReadBytes || after > 0) {
        finishRead({Status::kOk, "", std::max(read_.incrAnnounced, read_.data.size() + after)});
        return;
      }
      // Each chunk gives the owner at least 500 ms more on this thread; the caller's own wait in
      // readText() is not extended.
      read_.deadline = std::max(read_.deadline, Clock::now() + std::chrono::milliseconds(500));
      return;
    }
    if (e->state != XCB_PROPERTY_DELETE) return;
    // Each deletion by the requestor asks for the next piece. With a threshold of 262144, a text
    // of 600000 bytes goes out as 262144, 262144 and 75712, then an empty end marker; the deletion
    // of that marker removes the entry.
    for (auto it = incrSends_.begin(); it != incrSends_.end(); ++it) {
      if (it->requestor != e->window || it->property != e->atom) continue;
      it->lastActivity = Clock::now();
      if (it->finished) {
        const uint32_t none[] = {XCB_EVENT_MASK_NO_EVENT};
        xcb_change_window_attributes(conn_, it->requestor, XCB_CW_EVENT_MASK, none);
        incrSends_.erase(it);
        return;
      }
      const size_t chunk = std::min(incrThreshold_, it->data.size() - it->offset);
      xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, it->requestor, it->property, it->type, 8,
                          static_cast<uint32_t>(chunk), it->data.data() + it->offset);
      it->offset += chunk;
      if (chunk == 0) it->finished = true;
      return;
    }
  }

  void onSelectionRequest(const xcb_selection_request_event_t* e) {
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = e->time;
    reply.requestor = e->requestor;
    reply.selection = e->selection;
    reply.target = e->target;
    // None means refusal, and it stays so unless a branch below has stored data.
    reply.property = XCB_ATOM_NONE;
    // Older requestors may name no property; the target's name then serves as one.
    const xcb_atom_t property = e->property == XCB_ATOM_NONE ? e->target : e->property;
    std::string text;
    bool owned = false;
    {
      std::lock_guard lock(mutex_);
      owned = owned_;
      text = ownText_;
    }
    if (owned && e->selection == clipboard_) {
      if (e->target == targets_) {
        const xcb_atom_t list[] = {targets_, utf8_, string_, text_, textPlain_};
        xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, e->requestor, property, XCB_ATOM_ATOM, 32,
                            5, list);
        reply.property = property;
      } else if (e->target == utf8_ || e->target == string_ || e->target == text_ ||
                 e->target == textPlain_) {
        // TEXT leaves the encoding to the owner, so the answer is labelled with the type actually
        // sent.
        xcb_atom_t type = e->target == text_ ? utf8_ : e->target;
        if (e->target == string_) text = toLatin1(text);
        if (text.size() > incrThreshold_) {
          const uint32_t size = static_cast<uint32_t>(text.size());
          const uint32_t mask[] = {XCB_EVENT_MASK_PROPERTY_CHANGE};
          // Selected before the announcement is written, so the deletion that asks for the first
          // chunk cannot be missed. Event masks are kept per client, so the requestor's own
          // selection is untouched.
          xcb_change_window_attributes(conn_, e->requestor, XCB_CW_EVENT_MASK, mask);
          xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, e->requestor, property, incr_, 32, 1,
                              &size);
          // A repeated request to the same property replaces the older transfer; two entries would
          // mix their chunks.
          std::erase_if(incrSends_, [&](const IncrSend& s) {
            return s.requestor == e->requestor && s.property == property;
          });
          incrSends_.push_back(
              {e->requestor, property, type, std::move(text), 0, false, Clock::now()});
        } else {
          xcb_change_property(conn_, XCB_PROP_MODE_REPLACE, e->requestor, property, type, 8,
                              static_cast<uint32_t>(text.size()), text.data());
        }
        reply.property = property;
      }
    }
    // Sent last, because the requestor reads the property as soon as it gets this event.
    xcb_send_event(conn_, 0, e->requestor, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&reply));
  }

  static std::string toLatin1(const std::string& utf8) {
    std::string out;
    for (char32_t c : decodeUtf8(utf8, BadUtf8::kReplace)) {
      // Characters beyond Latin-1 have no single-byte form: U+20AC becomes '?', while U+00E9
      // becomes byte 0xE9.
      out.push_back(c < 256 ? static_cast<char>(c) : '?');
    }
    return out;
  }

  void handleEvent(xcb_generic_event_t* event) {
    // The top bit marks events sent by another client, as SelectionNotify is: 31 arrives as 159
    // and must still match.
    const uint8_t type = event->response_type & 0x7f;
    if (type == xfixesEvent_ + XCB_XFIXES_SELECTION_NOTIFY) {
      auto* e = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
      if (e->selection == clipboard_) signalChange();
      return;
    }
    switch (type) {
      case XCB_SELECTION_NOTIFY:
        onSelectionNotify(reinterpret_cast<xcb_selection_notify_event_t*>(event));
        break;
      case XCB_SELECTION_REQUEST:
        onSelectionRequest(reinterpret_cast<xcb_selection_request_event_t*>(event));
        break;
      case XCB_SELECTION_CLEAR: {
        auto* e = reinterpret_cast<xcb_selection_clear_event_t*>(event);
        if (e->selection == clipboard_) {
          std::lock_guard lock(mutex_);
          // Another program took the clipboard; from now on readText() has to ask that owner.
          owned_ = false;
          ownText_.clear();
        }
        break;
      }
      case XCB_PROPERTY_NOTIFY:
        onPropertyNotify(reinterpret_cast<xcb_property_notify_event_t*>(event));
        break;
      default:
        break;
    }
  }

  ClipboardXcbOptions options_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t window_ = 0;
  uint8_t xfixesEvent_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, string_ = 0, text_ = 0, textPlain_ = 0, targets_ = 0,
             incr_ = 0, property_ = 0;
  size_t incrThreshold_ = 262144;
  int wakeFd_ = -1;
  std::atomic<bool> ok_{false};
  std::thread thread_;
  std::thread notifier_;

  // Service thread only.
  PendingRead read_;
  std::vector<IncrSend> incrSends_;

  // Between callers and the service thread.
  std::mutex readSerial_;  // one read at a time
  // May be taken while watchMutex_ is held, as unwatch() does through cancelReads(); taking them
  // in the opposite order could deadlock.
  std::mutex mutex_;
  std::condition_variable resultCv_;
  bool stopping_ = false;
  bool owned_ = false;
  std::string ownText_;
  uint64_t nextRead_ = 0, readRequest_ = 0, readResultId_ = 0, cancelCount_ = 0;
  bool readDone_ = false, readAbort_ = false;
  Clock::time_point readDeadline_;
  ReadResult readResult_;
  uint64_t nextWrite_ = 0;
  std::deque<std::pair<uint64_t, std::string>> writes_;
  std::map<uint64_t, bool> writeResults_;

  // Watchers and the notification thread.
  std::mutex watchMutex_;
  std::condition_variable notifyCv_, watchIdle_;
  std::map<uint64_t, std::function<void()>> watchers_;
  // Ids start at 1, so a calling_ of 0 means that no callback is running.
  uint64_t nextWatch_ = 0, calling_ = 0;
  bool changed_ = false, notifyStop_ = false;
};

}  // namespace

std::shared_ptr<Clipboard> openClipboardXcb(const std::string& display, ClipboardXcbOptions options,
                                            std::string& error) {
  auto clipboard = std::make_shared<ClipboardXcb>(display, options, error);
  // The constructor reports failure through ok(); dropping the object here releases whatever it
  // had opened.
  if (!clipboard->ok()) return nullptr;
  return clipboard;
}

std::shared_ptr<Clipboard> clipboardForDisplay(const std::string& display, std::string& error) {
  static std::mutex mutex;
  // Allocated once and never deleted, so no clipboard is torn down by static destruction at exit.
  // The lock is held while opening, so callers racing for one display share one connection; a
  // failed attempt is not stored, and the next call tries again.
  static auto* services = new std::map<std::string, std::shared_ptr<Clipboard>>();
  std::lock_guard lock(mutex);
  if (auto it = services->find(display); it != services->end()) return it->second;
  auto clipboard = openClipboardXcb(display, {}, error);
  if (clipboard) (*services)[display] = clipboard;
  return clipboard;
}

}  // namespace quendix::platform
