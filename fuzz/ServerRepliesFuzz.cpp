// The update server's offers and the diagnostics server's replies, as the updater and the
// report upload take them.
//
// Input: records of [kind, u16 length, bytes]. Even kind: an update-check body into
// parseUpdateResponse, then the offer's statement, signature check and name rules. Odd kind:
// the bytes as an endpoint URL into parseEndpointUrl and as an upload reply body into the
// error text and its log form. Checks: nothing but a JSON exception escapes, an accepted
// version never names a folder, an accepted path never leaves the server, and a log form holds
// no control character.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "app/DiagnosticReport.h"
#include "app/UpdateManifest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quendix::fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix::app;
  quendix::fuzz::RecordReader reader(data, size);
  const std::string key(32, '\x01');
  while (!reader.done()) {
    const uint8_t kind = reader.byte();
    const auto chunk = reader.chunk();
    const std::string bytes(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    if ((kind & 1) == 0) {
      UpdateInfo info;
      try {
        if (!parseUpdateResponse(bytes, info)) continue;
      } catch (const nlohmann::json::exception&) {
        continue;
      }
      (void)updateStatement(info);
      (void)updateSignatureValid(info, key, 585);
      if (validUpdateVersion(info.version)) {
        QX_FUZZ_CHECK(info.version != "." && info.version != "..");
        QX_FUZZ_CHECK(info.version.find('/') == std::string::npos);
      }
      if (validDownloadPath(info.downloadUrl)) {
        QX_FUZZ_CHECK(info.downloadUrl[0] == '/');
        QX_FUZZ_CHECK(info.downloadUrl.size() < 2 || info.downloadUrl[1] != '/');
        QX_FUZZ_CHECK(info.downloadUrl.find('@') == std::string::npos);
      }
    } else {
      ParsedEndpoint endpoint;
      std::string error;
      if (parseEndpointUrl(bytes, endpoint, error)) {
        QX_FUZZ_CHECK(!endpoint.host.empty());
        QX_FUZZ_CHECK(!endpoint.path.empty() && endpoint.path[0] == '/');
      } else {
        QX_FUZZ_CHECK(!error.empty());
      }
      const std::string text = uploadStatusError(500, bytes);
      for (char c : logSafe(text)) {
        QX_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
      }
    }
  }
  return 0;
}
