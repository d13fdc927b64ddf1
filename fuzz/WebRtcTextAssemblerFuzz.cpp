// Arbitrary piece sequences into one WebRtcTextAssembler, as webrtcbin may hand them over.
//
// Input: records of [repeat, u16 length, piece]. The piece is pushed once, or repeat + 1 times
// joined into one piece when bit 7 of repeat is set, so that short inputs reach the message
// size limit.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "net/WebRtcTextAssembler.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quendix::fuzz::initLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quendix::net::WebRtcTextAssembler;
  quendix::fuzz::RecordReader in(data, size);
  WebRtcTextAssembler assembler;
  const std::string label = "input";
  while (!in.done()) {
    const uint8_t repeat = in.byte();
    const auto bytes = in.chunk();
    std::string piece(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (repeat & 0x80) {
      const std::string one = piece;
      for (int i = 0; i < (repeat & 0x7F); ++i) piece += one;
    }
    const size_t pieceBytes = piece.size();
    const bool hadPending = assembler.pendingBytes() > 0;
    const std::optional<nlohmann::json> message = assembler.push(std::move(piece), label);
    QX_FUZZ_CHECK(assembler.pendingBytes() <= WebRtcTextAssembler::kMaxMessageBytes);
    if (message) {
      // A whole message leaves nothing waiting.
      QX_FUZZ_CHECK(assembler.pendingBytes() == 0);
      QX_FUZZ_CHECK(!message->is_discarded());
    } else if (!hadPending && assembler.pendingBytes() > 0) {
      // Only the piece itself can be waiting.
      QX_FUZZ_CHECK(assembler.pendingBytes() == pieceBytes);
    }
  }
  return 0;
}
