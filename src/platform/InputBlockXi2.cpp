/*
 * Floats the physical slave devices of an X display over XCB and listens to their raw keys for the
 * escape chord. One struct owns the display connection and wraps the XInput requests; it must be
 * opened successfully before its other methods are used, and it asks the server for a fresh device
 * listing whenever one is needed. The block class builds on it and keeps the list of devices it
 * detached, which decides both whose raw keys count and what is put back. Events flow from the
 * wait loop through the event filter into the chord tracker. The free functions for restoring and
 * inspecting devices work on a short-lived connection of their own.
 */
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/InputBlock.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {

// Keeps the set of held keys and judges the chord on the press itself, so End has to come last:
// 37, 64, 115 going down gives true on 115, while 115, 37, 64 gives false throughout because the
// last key is not End.
bool EscapeChord::onKey(uint32_t keycode, bool down) {
  if (!down) {
    down_.erase(keycode);
    return false;
  }
  // The cap bounds the set. With 64 keys held a further key is not recorded, but End needs no
  // entry since it is tested by its key code.
  if (down_.size() < 64) down_.insert(keycode);
  const bool control = down_.contains(kControlLeft) || down_.contains(kControlRight);
  const bool alt = down_.contains(kAltLeft) || down_.contains(kAltRight);
  return keycode == kEnd && control && alt;
}

namespace {

// libxcb allocates replies with malloc and leaves them to the caller, hence free() as the deleter.
template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A null reply is fine here: unique_ptr does not run its deleter on null, and callers test the
// result.
template <typename T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// Waits for the server's verdict on a request, so it costs a round trip. The cookie must come from
// a _checked request; errors of the others arrive in the event queue instead.
bool succeeded(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
    std::free(error);
    return false;
  }
  return true;
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_atom_t enabledAtom = XCB_ATOM_NONE;
  // Stays XCB_ATOM_NONE when the server does not know the name; byteProperty() then answers -1 and
  // the device name decides.
  xcb_atom_t xtestAtom = XCB_ATOM_NONE;
  // The number the server gave the XInput extension; generic events carry it, and handle()
  // compares against it.
  uint8_t opcode = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // open() stores the connection before testing it for errors, so one that failed to open is
  // released here too.
  ~Connection() {
    if (c) xcb_disconnect(c);
  }

  bool open(const std::string& display, std::string& error) {
    c = xcbConnect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c)) {
      error = "cannot open display " + display;
      return false;
    }
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
    if (!ext || !ext->present) {
      error = "the X server has no XInput extension";
      return false;
    }
    opcode = ext->major_opcode;
    auto version =
        own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    // Raw events are delivered despite another client's grab from 2.1 on. A server answering 2.0
    // is turned away; 2.1 and 2.2 pass.
    if (!version || version->major_version < 2 ||
        (version->major_version == 2 && version->minor_version < 1)) {
      error = "the X server has no XInput 2.1";
      return false;
    }
    enabledAtom = atom("Device Enabled", false);
    xtestAtom = atom("XTEST Device", true);
    if (enabledAtom == XCB_ATOM_NONE) {
      error = "the X server has no \"Device Enabled\" property";
      return false;
    }
    return true;
  }

  xcb_atom_t atom(const char* name, bool onlyIfExists) {
    auto reply = own(xcb_intern_atom_reply(
        c, xcb_intern_atom(c, onlyIfExists ? 1 : 0, static_cast<uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  }

  // An 8-bit integer property's first value; -1 when the device has none.
  int byteProperty(xcb_input_device_id_t id, xcb_atom_t property) {
    if (property == XCB_ATOM_NONE) return -1;
    // The length of 1 counts 4-byte units, enough for one 8-bit item. The 0 after the id leaves
    // the property in place.
    auto reply = own(xcb_input_xi_get_property_reply(
        c, xcb_input_xi_get_property(c, id, 0, property, XCB_ATOM_ANY, 0, 1), nullptr));
    // A device without the property answers with format 0 and no items, so the value must not be
    // read before this test.
    if (!reply || reply->format != 8 || reply->num_items < 1) return -1;
    return *static_cast<const uint8_t*>(xcb_input_xi_get_property_items(reply.get()));
  }

  struct Device {
    InputDeviceRecord record;
    bool enabled = false;
    bool attached = false;
    bool keyboard = false;  // has keys and no buttons
  };
  struct Listing {
    std::vector<Device> physical;
    std::vector<std::pair<int32_t, bool>> masters;  // id, is a keyboard
  };

  // The slave pointers and keyboards that are not XTest devices, floating ones included, and
  // the masters. The XTest devices carry the "XTEST Device" property; their names are the
  // fallback test.
  Listing devices() {
    Listing out;
    auto reply = own(xcb_input_xi_query_device_reply(
        c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    // A failed query looks like a display without devices: callers get empty lists, not an error.
    if (!reply) return out;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* info = it.data;
      if (info->type == XCB_INPUT_DEVICE_TYPE_MASTER_POINTER ||
          info->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD) {
        out.masters.emplace_back(info->deviceid,
                                 info->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD);
        continue;
      }
      const bool floating = info->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
      if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER &&
          info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && !floating) {
        continue;
      }
      // The name in the reply has no terminating zero, so its length is passed. Copying it also
      // lets it outlive the reply.
      std::string name(xcb_input_xi_device_info_name(info),
                       static_cast<size_t>(xcb_input_xi_device_info_name_length(info)));
      if (byteProperty(info->deviceid, xtestAtom) == 1) continue;
      if (name.find("XTEST") != std::string::npos) continue;
      bool keys = false;
      bool buttons = false;
      for (auto cls = xcb_input_xi_device_info_classes_iterator(info); cls.rem;
           xcb_input_device_class_next(&cls)) {
        keys = keys || cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_KEY;
        buttons = buttons || cls.data->type == XCB_INPUT_DEVICE_CLASS_TYPE_BUTTON;
      }
      Device d;
      // The attachment of an attached slave is its master's id. For a floating slave the field has
      // no meaning, so 0 marks the master as unknown.
      d.record = {info->deviceid, std::move(name), floating ? 0 : info->attachment};
      d.enabled = info->enabled != 0;
      d.attached = !floating;
      // A floating slave's type no longer tells pointer from keyboard, so its classes decide: keys
      // alone make a keyboard, keys with buttons a pointer.
      d.keyboard = info->type == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD ||
                   (floating && keys && !buttons);
      out.physical.push_back(std::move(d));
    }
    return out;
  }

  bool setEnabled(int32_t id, bool on) {
    // The request is padded to 4 bytes and libxcb copies the padding from the item buffer.
    const uint8_t value[4] = {static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0};
    return succeeded(c, xcb_input_xi_change_property_checked(
                            c, static_cast<xcb_input_device_id_t>(id), XCB_PROP_MODE_REPLACE,
                            XCB_INPUT_PROPERTY_FORMAT_8_BITS, enabledAtom, XCB_ATOM_INTEGER, 1,
                            value));
  }

  // The 2 in the header is the change's length in 4-byte units: type and length take 4 bytes,
  // device id and padding another 4.
  bool detach(int32_t id) {
    struct {
      xcb_input_hierarchy_change_t head;
      xcb_input_device_id_t deviceid;
      uint16_t pad;
    } change = {{XCB_INPUT_HIERARCHY_CHANGE_TYPE_DETACH_SLAVE, 2},
                static_cast<xcb_input_device_id_t>(id),
                0};
    return succeeded(c, xcb_input_xi_change_hierarchy_checked(c, 1, &change.head));
  }

  // Same 8-byte layout as in detach(), with the master's id where the padding was.
  bool attach(int32_t id, int32_t master) {
    struct {
      xcb_input_hierarchy_change_t head;
      xcb_input_device_id_t deviceid;
      xcb_input_device_id_t master;
    } change = {{XCB_INPUT_HIERARCHY_CHANGE_TYPE_ATTACH_SLAVE, 2},
                static_cast<xcb_input_device_id_t>(id),
                static_cast<xcb_input_device_id_t>(master)};
    return succeeded(c, xcb_input_xi_change_hierarchy_checked(c, 1, &change.head));
  }

  // The master a floating device goes back to: the recorded one while it is a master of the
  // device's kind, else the first master of that kind.
  static int32_t masterFor(const Listing& listing, const Device& device, int32_t recorded) {
    // With masters 2 (pointer) and 3 (keyboard), a keyboard recorded under 3 gets 3; recorded
    // under 0, or under 2, which is of the wrong kind, it falls through to the second loop and
    // gets 3 as well.
    for (const auto& [id, keyboard] : listing.masters) {
      if (id == recorded && keyboard == device.keyboard) return id;
    }
    for (const auto& [id, keyboard] : listing.masters) {
      if (keyboard == device.keyboard) return id;
    }
    // No master has this id, so restore() takes 0 as nothing to attach to.
    return 0;
  }

  // Switches on and attaches the device `wanted` names when it still carries its name. True
  // when it changed anything.
  bool restore(const InputDeviceRecord& wanted) {
    auto find = [&wanted](const Listing& l) -> const Device* {
      for (const auto& p : l.physical) {
        // Compares id and name but not the master, which may differ by now.
        if (p.record == wanted) return &p;
      }
      return nullptr;
    };
    Listing listing = devices();
    const Device* device = find(listing);
    if (!device) return false;
    bool changed = false;
    if (!device->enabled) {
      if (!setEnabled(wanted.id, true)) return false;
      changed = true;
      // A device switched back on is attached again by the server.
      listing = devices();
      // The earlier pointer led into the listing just replaced, so the device has to be looked up
      // again.
      device = find(listing);
      if (!device) return changed;
    }
    if (!device->attached) {
      const int32_t master = masterFor(listing, *device, wanted.master);
      // A device that was switched on but could not be attached still counts as changed.
      if (master == 0 || !attach(wanted.id, master)) return changed;
      changed = true;
    }
    return changed;
  }
};

// Owns the connection and both pipe ends. The pipe must be non-blocking, since waitForEscape()
// reads it until nothing is left.
class InputBlockXi2 final : public InputBlock {
 public:
  InputBlockXi2(std::unique_ptr<Connection> connection, int wakeRead, int wakeWrite)
      : connection_(std::move(connection)), wakeRead_(wakeRead), wakeWrite_(wakeWrite) {
    // Raw keys of every device (the detached ones are picked out by id) and hierarchy changes.
    xcb_connection_t* c = connection_->c;
    // Raw events are delivered on root windows, so the selection is made on the first screen's
    // root.
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    struct {
      xcb_input_event_mask_t head;
      uint32_t mask;
    } mask = {{XCB_INPUT_DEVICE_ALL, 1},
              XCB_INPUT_XI_EVENT_MASK_RAW_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_RAW_KEY_RELEASE |
                  XCB_INPUT_XI_EVENT_MASK_HIERARCHY};
    xcb_input_xi_select_events(c, root, 1, &mask.head);
    // The selection is an unchecked request and would otherwise sit in the output buffer until
    // something else sent it.
    xcb_flush(c);
  }
  // Members are destroyed after this body, so the connection is still open while the devices go
  // back.
  ~InputBlockXi2() override {
    reattachAll();
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  std::vector<InputDeviceRecord> activePhysical() override {
    std::vector<InputDeviceRecord> out;
    // The temporary listing lives until the loop ends, as the range is bound to a member of it;
    // its records can therefore be moved out.
    for (auto& device : connection_->devices().physical) {
      if (device.enabled && device.attached) out.push_back(std::move(device.record));
    }
    return out;
  }

  // A refusal does not stop the loop: the other devices are still detached and listed, and `error`
  // names the last one refused.
  bool detachPhysical(std::string& error) override {
    bool ok = true;
    for (auto& device : connection_->devices().physical) {
      // Devices detached earlier are floating now and are skipped, so a repeated call takes just
      // the newcomers.
      if (!device.enabled || !device.attached) continue;
      if (!connection_->detach(device.record.id)) {
        error = "device " + std::to_string(device.record.id) + " refused to be detached";
        ok = false;
        continue;
      }
      bool known = false;
      for (auto& d : detached_) {
        if (d == device.record) {
          known = true;
          d.master = device.record.master;  // attached anew (a replug): its master now
        }
      }
      // An id reused by a device of another name becomes an entry of its own; restore() later
      // passes over the stale one because the names differ.
      if (!known) detached_.push_back(std::move(device.record));
    }
    return ok;
  }

  void reattachAll() override {
    // Makes a second call harmless, such as the destructor's after an explicit one.
    if (detached_.empty()) return;
    // Only a device that still has the id and name it was detached under goes back.
    for (const auto& d : detached_) (void)connection_->restore(d);
    xcb_flush(connection_->c);
    detached_.clear();
    // Releases from devices no longer listed are ignored, so a Ctrl held at this moment would
    // otherwise stay down in the next block.
    chord_.reset();
  }

  [[nodiscard]] const std::vector<InputDeviceRecord>& detached() const override {
    return detached_;
  }

  Wait waitForEscape(int timeoutMs) override {
    xcb_connection_t* c = connection_->c;
    for (;;) {
      bool changed = false;
      // The queue is emptied before poll() because libxcb may already have read events off the
      // socket while waiting for a reply; poll() would not report those.
      while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
        const bool escape = handle(event, changed);
        std::free(event);
        if (escape) return Wait::kEscape;
      }
      if (xcb_connection_has_error(c)) return Wait::kLost;
      // Tested once the queue is empty, so a burst of hierarchy events gives a single kChanged.
      // This object's own detach requests raise such events too.
      if (changed) return Wait::kChanged;
      pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      const int n = ::poll(fds, 2, timeoutMs);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Wait::kTimeout;
      if (fds[1].revents != 0) {
        char drain[64];
        // Takes out all pending bytes, so several interrupt() calls end one wait. A byte written
        // before the wait began ends it as well.
        while (::read(wakeRead_, drain, sizeof drain) > 0) {
        }
        return Wait::kInterrupted;
      }
      // The connection's data is read by the next xcb_poll_for_event.
    }
  }

  // Touches the pipe alone, neither the connection nor the list, which is why other threads may
  // call it. If the pipe is full the byte is dropped, but those already in it wake the waiter.
  void interrupt() override {
    const char byte = 1;
    (void)!::write(wakeWrite_, &byte, 1);
  }

 private:
  // True for the press that completes the escape chord on a detached device.
  bool handle(const xcb_generic_event_t* event, bool& changed) {
    // The top bit marks events sent by another client and is masked off: 35 and 163 both count as
    // a generic event.
    if ((event->response_type & 0x7f) != XCB_GE_GENERIC) return false;
    const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(event);
    if (ge->extension != connection_->opcode) return false;
    if (ge->event_type == XCB_INPUT_HIERARCHY) {
      changed = true;
      return false;
    }
    if (ge->event_type != XCB_INPUT_RAW_KEY_PRESS && ge->event_type != XCB_INPUT_RAW_KEY_RELEASE) {
      return false;
    }
    // Press and release events share one layout, so a single cast serves both.
    const auto* raw = reinterpret_cast<const xcb_input_raw_key_press_event_t*>(event);
    bool ours = false;
    for (const auto& d : detached_) ours = ours || d.id == raw->deviceid;
    if (!ours) return false;  // injected keys and attached devices do not count
    // One chord covers all detached keyboards: Ctrl and Alt held on one and End pressed on another
    // complete it.
    return chord_.onKey(raw->detail, ge->event_type == XCB_INPUT_RAW_KEY_PRESS);
  }

  std::unique_ptr<Connection> connection_;
  int wakeRead_;
  int wakeWrite_;
  // The ids select which raw keys count in handle(); the whole records are what reattachAll()
  // restores from.
  std::vector<InputDeviceRecord> detached_;
  EscapeChord chord_;
};

}  // namespace

std::unique_ptr<InputBlock> openInputBlockXi2(const std::string& display, std::string& error) {
  auto connection = std::make_unique<Connection>();
  if (!connection->open(display, error)) return nullptr;
  int wake[2];
  // Non-blocking for the drain loop and interrupt(), close-on-exec so that started programs do not
  // inherit the pipe. The block closes both ends.
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("no wake-up pipe: ") + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<InputBlockXi2>(std::move(connection), wake[0], wake[1]);
}

// Counts the devices that restore() changed. Of three records, one floating, one already on and
// attached and one whose id now has another name, the result is 1 if the attach succeeds.
int restoreInputDevices(const std::string& display, const std::vector<InputDeviceRecord>& devices,
                        std::string& error) {
  Connection connection;
  if (!connection.open(display, error)) return -1;
  int count = 0;
  for (const auto& d : devices) count += connection.restore(d) ? 1 : 0;
  xcb_flush(connection.c);
  return count;
}

// An unusable display gives an empty list, the same as a display without physical devices.
std::vector<InputDeviceRecord> physicalInputDevices(const std::string& display) {
  Connection connection;
  std::string error;
  std::vector<InputDeviceRecord> out;
  if (!connection.open(display, error)) return out;
  for (auto& d : connection.devices().physical) out.push_back(std::move(d.record));
  return out;
}

// Nothing when the display cannot be used or the id is not among the physical slaves, which
// includes masters and XTest devices; false means present but floating or switched off.
std::optional<bool> inputDeviceActive(const std::string& display, int32_t id) {
  Connection connection;
  std::string error;
  if (!connection.open(display, error)) return std::nullopt;
  for (const auto& d : connection.devices().physical) {
    if (d.record.id == id) return d.enabled && d.attached;
  }
  return std::nullopt;
}

}  // namespace quendix::platform
