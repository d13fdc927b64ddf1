// Any datagram into quendix-signal's UDP relay with one live allocation, from four senders.
//
// Input: records of [head, u16 length, bytes]. Head bits 0-1 pick the sender. Bits 2-3 pick the
// form: 0 the bytes as they are; 1 the bytes with the live allocation id written in (so that
// mutations reach the token and counter checks); 2 and 3 a hello built here from the bytes'
// first four (the counter) with bit 4 the role, bit 5 version 1 (clear token) or 2 (MAC), bit 6
// a wrong epoch and bit 7 a wrong token. Checks: a side's binding moves only for a hello that
// proves its token, a signed one only with a counter above every one accepted before, a clear
// one only while the side has no endpoint or has it already and never after a signed hello;
// nothing else moves one.
#include <boost/asio/io_context.hpp>
#include <array>
#include <cstdint>
#include <optional>

#include "FuzzSupport.h"
#include "RelayServer.h"
#include "ServerLog.h"
#include "net/ByteOrder.h"
#include "net/RelayControlPacket.h"

namespace {

using namespace quendix;
using boost::asio::ip::udp;
using net::RelayControlPacket;

udp::endpoint senderOf(uint8_t head) {
  return {boost::asio::ip::make_address_v4(0x7F000001u + (head & 1)),
          static_cast<uint16_t>(40000 + (head & 2))};
}

struct Side {
  std::optional<udp::endpoint> endpoint;
  uint32_t counter = 0;  // the highest signed counter accepted
  bool signedSeen = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  signal::gLogLevel = 0;
  boost::asio::io_context io;
  signal::RelayServer relay(io);
  const auto allocation = relay.allocate("host", "viewer");
  if (!allocation) return 0;
  const uint64_t id = allocation->id;
  Side host, viewer;

  fuzz::RecordReader in(data, size);
  while (!in.done()) {
    const uint8_t head = in.byte();
    const std::span<const uint8_t> bytes = in.chunk();
    const udp::endpoint from = senderOf(head);
    const int form = (head >> 2) & 3;
    std::array<uint8_t, 2048> datagram{};
    size_t length = std::min(bytes.size(), datagram.size());
    std::copy_n(bytes.begin(), length, datagram.begin());
    bool genuine = false;  // a hello proving the token of `role`
    RelayControlPacket hello;
    if (form == 1 && length >= 20) {
      net::storeU64(datagram.data() + 12, id);
    } else if (form >= 2) {
      hello.role = head & 0x10 ? RelayControlPacket::kRoleHost : RelayControlPacket::kRoleViewer;
      hello.allocationId = id;
      hello.epoch = allocation->epoch + (head & 0x40 ? 1 : 0);
      auto token = hello.role == RelayControlPacket::kRoleHost ? allocation->hostToken
                                                              : allocation->viewerToken;
      if (head & 0x80) token[0] ^= 1;
      if (head & 0x20) {
        hello.token = token;
      } else {
        hello.counter = length >= 4 ? net::loadU32(datagram.data()) : 0;
        hello.sign(token);
      }
      genuine = !(head & 0x80) && !(head & 0x40);
      const auto encoded = hello.encode();
      std::copy(encoded.begin(), encoded.end(), datagram.begin());
      length = encoded.size();
    }
    relay.injectDatagram({datagram.data(), length}, from);

    const signal::RelayServer::Allocation* now = relay.find(id);
    QX_FUZZ_CHECK(now != nullptr);
    for (const bool hostSide : {true, false}) {
      Side& model = hostSide ? host : viewer;
      const auto& endpoint = hostSide ? now->hostEndpoint : now->viewerEndpoint;
      const bool mine = genuine && (hello.role == RelayControlPacket::kRoleHost) == hostSide;
      if (endpoint != model.endpoint) {
        QX_FUZZ_CHECK(mine && endpoint == from);
        if (hello.version == RelayControlPacket::kVersionAuthenticated) {
          QX_FUZZ_CHECK(hello.counter > model.counter);
        } else {
          QX_FUZZ_CHECK(!model.signedSeen && (!model.endpoint || *model.endpoint == from));
        }
      }
      if (mine && hello.version == RelayControlPacket::kVersionAuthenticated &&
          hello.counter > model.counter) {
        model.counter = hello.counter;
        model.signedSeen = true;
      }
      // A signed hello with a wrong epoch but a good MAC still counts as heard.
      const uint32_t counter = hostSide ? now->hostCounter : now->viewerCounter;
      QX_FUZZ_CHECK(counter >= model.counter);
      model.counter = counter;
      model.signedSeen = hostSide ? now->hostAuthenticated : now->viewerAuthenticated;
      model.endpoint = endpoint;
    }
  }
  return 0;
}
