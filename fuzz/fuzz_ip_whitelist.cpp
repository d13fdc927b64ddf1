// The "ipWhitelist" setting as read from "settings.json": the input is the list's text. Every
// entry is either a range or reported malformed; a range matches its own base address.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "FuzzSupport.h"
#include "foundation/IpWhitelist.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const IpWhitelist list = parseIpWhitelist(text);
  QX_FUZZ_CHECK(list.ranges.size() + list.malformed.size() <= kMaxIpWhitelistEntries + 1);
  for (const auto& range : list.ranges) {
    QX_FUZZ_CHECK(range.prefix >= 0 && range.prefix <= (range.base.v6 ? 128 : 32));
    QX_FUZZ_CHECK(list.allows(range.base));
  }
  QX_FUZZ_CHECK(malformedSummary(list).size() <= 8 * 66 + 5);
  // The same bytes as an address the network stack reports.
  if (auto address = parseIpAddress(text)) (void)list.allows(*address);
  return 0;
}
