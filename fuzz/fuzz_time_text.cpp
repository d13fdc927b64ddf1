// History time stamps as the Recent Connections and Session Log pages read them from
// "connections.json": the input is the stamp text; its first four bytes also give a duration.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "ui/TimeText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix;
  std::string stamp(reinterpret_cast<const char*>(data), size);
  for (int english : {0, 1}) {
    (void)ui::relativeTimeText(stamp, english, 1767225600000);
    (void)ui::relativeTimeText(stamp, english, 0);
  }
  int32_t seconds = 0;
  std::memcpy(&seconds, data, size < sizeof(seconds) ? size : sizeof(seconds));
  (void)ui::formatDuration(seconds);
  return 0;
}
