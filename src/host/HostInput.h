#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace quendix::platform {
class Clock;
class InputInjector;
}

namespace quendix::host {

// Where a display lies on the host's screen, in root-window pixels.
struct InputGeometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The viewer's keyboard and mouse messages of the "input" channel ("keydown", "keyup",
// "mousedown", "mouseup", "mousemove", "scroll", "text-input", "special-key"), injected into
// the host's display. The viewer's normalised coordinates are clamped to the display: they
// come from a peer and are not clamped there. A viewer that falls silent (gone without a
// goodbye) leaves nothing held down for long: its owner calls releaseIfSilent() every second or
// so. One owner thread.
class HostInput {
 public:
  enum class Outcome {
    Injected,
    Ignored,     // a key whose character travels as text, or an unknown key
    NotInput,    // not an input event: the caller routes it on
    NotAllowed,  // the viewer may not control this computer
    Malformed,   // members missing, of the wrong type or not finite
    Failed,      // the display refused it
  };
  // The screen rectangle of a display index (-1 or absent = the display the session streams);
  // nullopt when there is no such display.
  using GeometryLookup = std::function<std::optional<InputGeometry>(int displayIndex)>;

  // `clock` times the viewer's silence; null: the system clock.
  HostInput(platform::InputInjector& injector, GeometryLookup geometry,
            const platform::Clock* clock = nullptr);
  // Lets go of whatever the viewer still holds down.
  ~HostInput();
  HostInput(const HostInput&) = delete;
  HostInput& operator=(const HostInput&) = delete;

  Outcome handle(const nlohmann::json& message, bool inputAllowed);
  // Releases every key and button the viewer holds (input revoked, session ending).
  void releaseAll();
  // Any message of the viewer, input or not: it is still there.
  void noteHeard();
  // Lets go of the keys and buttons this viewer holds once it has said nothing for longer than
  // kSilentReleaseMs; true when it did. What other viewers hold stays down.
  bool releaseIfSilent();
  // The same silence that ends the viewer's input block.
  static constexpr int64_t kSilentReleaseMs = 4000;

  // At most this many wheel notches and characters are injected per message.
  static constexpr int kMaxWheelNotches = 20;
  static constexpr size_t kMaxTextBytes = 4096;

 private:
  Outcome pointer(const nlohmann::json& message, bool& moved);

  platform::InputInjector& injector_;
  GeometryLookup geometry_;
  double wheelRemainder_ = 0;
  bool holding_ = false;  // something was pressed since the last releaseAll()
  const platform::Clock& clock_;
  int64_t lastHeardMs_ = 0;
  // What this viewer pressed and has not let go (bounded: known key codes, three buttons).
  std::set<std::string> heldKeys_;
  std::set<int> heldButtons_;
};

}  // namespace quendix::host
