// The "cursor-shape" channel into one CursorShapeAssembler, as the peer hands it over.
//
// Input: records of [kind, u16 length, bytes]. An even kind is a text message (parsed as JSON;
// wrong-typed members throw FieldError, which the channel drops); an odd kind is a binary
// chunk. Kind 0xFF resets the assembler as a disconnect does.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "FuzzSupport.h"
#include "viewer/ControlFields.h"
#include "viewer/CursorShapeAssembler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quendix::fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quendix::viewer;
  quendix::fuzz::RecordReader in(data, size);
  CursorShapeAssembler assembler;
  while (!in.done()) {
    const uint8_t kind = in.byte();
    const auto bytes = in.chunk();
    if (kind == 0xFF) {
      assembler.reset();
    } else if (kind % 2 == 0) {
      const auto message = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
      if (message.is_discarded()) continue;
      try {
        (void)assembler.onJson(message);
      } catch (const fields::FieldError&) {
      }
    } else {
      std::optional<AssembledCursorShape> done;
      (void)assembler.onBinary(bytes.data(), bytes.size(), done);
      if (done) {
        QX_FUZZ_CHECK(done->shape.width >= 1 && done->shape.width <= 512);
        QX_FUZZ_CHECK(done->shape.height >= 1 && done->shape.height <= 512);
        QX_FUZZ_CHECK(done->shape.pixels.size() ==
                      size_t(done->shape.width) * done->shape.height * 4);
        QX_FUZZ_CHECK(!assembler.active());
      }
    }
    QX_FUZZ_CHECK(assembler.bufferedBytes() <= CursorShapeAssembler::kMaxDataBytes);
  }
  return 0;
}
