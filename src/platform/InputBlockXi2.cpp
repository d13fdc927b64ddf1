#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/InputBlock.h"
#include "platform/XcbConnect.h"

namespace quendix::platform {

namespace {

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

template <typename T>
Reply<T> own(T* reply) {
  return Reply<T>(reply, &std::free);
}

struct Connection {
  xcb_connection_t* c = nullptr;
  xcb_atom_t enabledAtom = XCB_ATOM_NONE;
  xcb_atom_t xtestAtom = XCB_ATOM_NONE;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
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
    auto version =
        own(xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
    if (!version || version->major_version < 2) {
      error = "the X server has no XInput 2";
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
    auto reply = own(xcb_input_xi_get_property_reply(
        c, xcb_input_xi_get_property(c, id, 0, property, XCB_ATOM_ANY, 0, 1), nullptr));
    if (!reply || reply->format != 8 || reply->num_items < 1) return -1;
    return *static_cast<const uint8_t*>(xcb_input_xi_get_property_items(reply.get()));
  }

  struct Device {
    InputDeviceRecord record;
    bool enabled = false;
  };

  // The slave pointers and keyboards that are not XTest devices, and the disabled floating
  // slaves (which include the ones switched off here). The XTest devices carry the
  // "XTEST Device" property; their names are the fallback test.
  std::vector<Device> physicalDevices() {
    std::vector<Device> out;
    auto reply = own(xcb_input_xi_query_device_reply(
        c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
    if (!reply) return out;
    for (auto it = xcb_input_xi_query_device_infos_iterator(reply.get()); it.rem;
         xcb_input_xi_device_info_next(&it)) {
      const xcb_input_xi_device_info_t* info = it.data;
      // A disabled slave is reported floating until it is enabled (and attached) again.
      const bool floating = info->type == XCB_INPUT_DEVICE_TYPE_FLOATING_SLAVE;
      if (info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_POINTER &&
          info->type != XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && !(floating && !info->enabled)) {
        continue;
      }
      std::string name(xcb_input_xi_device_info_name(info),
                       static_cast<size_t>(xcb_input_xi_device_info_name_length(info)));
      if (byteProperty(info->deviceid, xtestAtom) == 1) continue;
      if (name.find("XTEST") != std::string::npos) continue;
      out.push_back({{info->deviceid, std::move(name)}, info->enabled != 0});
    }
    return out;
  }

  bool setEnabled(int32_t id, bool on) {
    // The request is padded to 4 bytes and libxcb copies the padding from the item buffer.
    const uint8_t value[4] = {static_cast<uint8_t>(on ? 1 : 0), 0, 0, 0};
    xcb_generic_error_t* error = xcb_request_check(
        c, xcb_input_xi_change_property_checked(
               c, static_cast<xcb_input_device_id_t>(id), XCB_PROP_MODE_REPLACE,
               XCB_INPUT_PROPERTY_FORMAT_8_BITS, enabledAtom, XCB_ATOM_INTEGER, 1, value));
    if (error) {
      std::free(error);
      return false;
    }
    return true;
  }
};

class InputBlockXi2 final : public InputBlock {
 public:
  explicit InputBlockXi2(std::unique_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  ~InputBlockXi2() override { enableAll(); }

  std::vector<InputDeviceRecord> enabledPhysical() override {
    std::vector<InputDeviceRecord> out;
    for (auto& device : connection_->physicalDevices()) {
      if (device.enabled) out.push_back(std::move(device.record));
    }
    return out;
  }

  bool disablePhysical(std::string& error) override {
    bool ok = true;
    for (auto& device : connection_->physicalDevices()) {
      if (!device.enabled) continue;
      if (!connection_->setEnabled(device.record.id, false)) {
        error = "device " + std::to_string(device.record.id) + " refused to be switched off";
        ok = false;
        continue;
      }
      bool known = false;
      for (const auto& d : disabled_) known = known || d.id == device.record.id;
      if (!known) disabled_.push_back(std::move(device.record));
    }
    return ok;
  }

  void enableAll() override {
    if (disabled_.empty()) return;
    // Only a device that still has the id and name it was switched off under goes back on.
    const auto present = connection_->physicalDevices();
    for (const auto& d : disabled_) {
      for (const auto& p : present) {
        if (p.record == d && !p.enabled) connection_->setEnabled(d.id, true);
      }
    }
    xcb_flush(connection_->c);
    disabled_.clear();
  }

  [[nodiscard]] const std::vector<InputDeviceRecord>& disabled() const override {
    return disabled_;
  }

 private:
  std::unique_ptr<Connection> connection_;
  std::vector<InputDeviceRecord> disabled_;
};

}  // namespace

std::unique_ptr<InputBlock> openInputBlockXi2(const std::string& display, std::string& error) {
  auto connection = std::make_unique<Connection>();
  if (!connection->open(display, error)) return nullptr;
  return std::make_unique<InputBlockXi2>(std::move(connection));
}

int enableInputDevices(const std::string& display, const std::vector<InputDeviceRecord>& devices,
                       std::string& error) {
  Connection connection;
  if (!connection.open(display, error)) return -1;
  int count = 0;
  for (const auto& p : connection.physicalDevices()) {
    for (const auto& d : devices) {
      if (p.record == d && !p.enabled && connection.setEnabled(d.id, true)) ++count;
    }
  }
  return count;
}

std::vector<InputDeviceRecord> physicalInputDevices(const std::string& display) {
  Connection connection;
  std::string error;
  std::vector<InputDeviceRecord> out;
  if (!connection.open(display, error)) return out;
  for (auto& d : connection.physicalDevices()) out.push_back(std::move(d.record));
  return out;
}

std::optional<bool> inputDeviceEnabled(const std::string& display, int32_t id) {
  Connection connection;
  std::string error;
  if (!connection.open(display, error)) return std::nullopt;
  auto reply = std::unique_ptr<xcb_input_xi_query_device_reply_t, decltype(&std::free)>(
      xcb_input_xi_query_device_reply(
          connection.c,
          xcb_input_xi_query_device(connection.c, static_cast<xcb_input_device_id_t>(id)), nullptr),
      &std::free);
  if (!reply) return std::nullopt;
  auto it = xcb_input_xi_query_device_infos_iterator(reply.get());
  if (!it.rem) return std::nullopt;
  return it.data->enabled != 0;
}

}  // namespace quendix::platform
