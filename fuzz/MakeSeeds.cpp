// Writes the seed corpora of the fuzz targets: `quendix-fuzz-seeds <corpus folder>`. Every seed
// is a valid input of its target's format (see each target's header comment), so that fuzzing
// starts from whole frames, real control packets and well-formed messages.
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "net/ByteOrder.h"
#include "net/HolePunch.h"
#include "net/ReedSolomon.h"
#include "net/RelayControlPacket.h"
#include "net/UdpMessages.h"
#include "net/VideoPacketHeader.h"

namespace {

using namespace quendix;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Set once by main before the first seed function runs; both writeSeed overloads build their paths
// from it, so nothing may write a seed earlier.
fs::path gRoot;

// Makes the target's folder on demand and opens the file with truncation, so a second run replaces
// seeds of the same name instead of adding to them. Binary mode keeps the bytes exactly as built.
void writeSeed(const std::string& target, const std::string& name, const Bytes& bytes) {
  const fs::path dir = gRoot / target;
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
// Takes the length from the string and not from a terminator, so a text that begins with a zero
// byte, as the settings seed does, is written whole.
void writeSeed(const std::string& target, const std::string& name, const std::string& text) {
  writeSeed(target, name, Bytes(text.begin(), text.end()));
}

// One record of the record formats: a header byte, a u16 length, the bytes.
void record(Bytes& out, uint8_t head, const Bytes& payload) {
  out.push_back(head);
  // Low byte first: a payload of 1,000 bytes (0x03E8) is written as E8 03. Only 16 bits of the
  // size are kept, while the payload is appended in full, so a payload must stay below 65,536
  // bytes or the records after it would be read from the wrong place.
  out.push_back(static_cast<uint8_t>(payload.size()));
  out.push_back(static_cast<uint8_t>(payload.size() >> 8));
  out.insert(out.end(), payload.begin(), payload.end());
}

// --- video frames -------------------------------------------------------------------------

// Bytes of each shard that carry content; the rest of the 1,400 is zero, which the receiver
// pads anyway, so the datagrams are cut after them (parity of zero columns is zero too).
constexpr size_t kContent = 40;

// Holds finished datagrams, header included, rather than bare shards, so appendFrame can reorder,
// drop or repeat them without touching their contents.
struct Frame {
  std::vector<Bytes> data;
  std::vector<Bytes> parity;
};

// Builds k data shards, derives m parity shards from them, hashes the frame's content and then
// wraps each shard in a header. Scheme 0 is Reed-Solomon and any other value takes the XOR branch;
// m = 0 gives a frame without parity under either. Both k and m count whole shards, and k must be
// at least 1 for the frame to have any content.
Frame makeFrame(uint16_t seq, int k, int m, bool keyframe, uint8_t scheme, bool withHash) {
  constexpr size_t kShard = net::kVideoShardBytes;
  std::vector<Bytes> shards(k, Bytes(kShard, 0));
  for (int i = 0; i < k; ++i) {
    // A pattern that depends on frame, shard and position, cut to 8 bits, so neighbouring shards
    // differ and a rebuild from the wrong shard would show. Frame 1, shard 2, byte 3 gives 31 + 14
    // + 3 = 48.
    for (size_t b = 0; b < kContent; ++b) shards[i][b] = static_cast<uint8_t>(seq * 31 + i * 7 + b);
  }
  std::vector<Bytes> parity(m, Bytes(kShard, 0));
  if (m > 0 && scheme == 0) {
    // The encoder takes arrays of pointers. They point into shards and parity, so neither vector
    // may be resized before the encode call.
    std::vector<const uint8_t*> in;
    std::vector<uint8_t*> out;
    for (auto& s : shards) in.push_back(s.data());
    for (auto& p : parity) out.push_back(p.data());
    if (!net::ReedSolomon::encode(k, m, kShard, in.data(), out.data())) std::abort();
  } else if (m > 0) {
    for (int i = 0; i < k; ++i) {
      // Data shard i belongs to parity i % m. With k = 4 and m = 2, parity 0 covers shards 0 and 2
      // and parity 1 covers shards 1 and 3, so each parity can restore one missing shard of its
      // own group.
      for (size_t b = 0; b < kShard; ++b) parity[i % m][b] ^= shards[i][b];
    }
  }
  Bytes whole;
  for (int i = 0; i < k; ++i) {
    // The hash covers the frame as reassembled: every shard at full length, zeros included, but
    // the last only up to its content. Three shards give 1,400 + 1,400 + 40 = 2,840 bytes. The cut
    // must agree with lastShardBytes below.
    whole.insert(whole.end(), shards[i].begin(), shards[i].begin() + (i + 1 < k ? kShard : kContent));
  }
  net::VideoPacketHeader h;
  h.flags = keyframe ? net::kVideoFlagKeyframe : 0;
  h.parityScheme = scheme;
  h.dataShards = static_cast<uint16_t>(k);
  h.parityShards = static_cast<uint16_t>(m);
  h.width = 1280;
  h.height = 720;
  // Timestamps follow from the sequence number at 60 frames a second: frame 3 gets 50 ms.
  h.ptsMs = seq * 1000.0 / 60.0;
  h.frameSeq = seq;
  h.lastShardBytes = kContent;
  h.hashOrStamp = withHash ? net::fnv1a64(whole.data(), whole.size()) : 0;
  Frame f;
  // Captures the header by reference and writes it as it stands at the call, so shardIndex and the
  // flags must be set before each datagram is made.
  auto datagram = [&](const Bytes& shard) {
    Bytes d(net::kVideoHeaderBytes + kContent);
    h.write(d.data());
    std::copy(shard.begin(), shard.begin() + kContent, d.begin() + net::kVideoHeaderBytes);
    return d;
  };
  for (int i = 0; i < k; ++i) {
    h.shardIndex = static_cast<uint16_t>(i);
    f.data.push_back(datagram(shards[i]));
  }
  // Added only after the data datagrams are built, since they must not carry it. The keyframe flag
  // stays set beside it.
  h.flags |= net::kVideoFlagParity;
  for (int j = 0; j < m; ++j) {
    // Parity indices start again at 0; the parity flag tells them apart from data shards of the
    // same index.
    h.shardIndex = static_cast<uint16_t>(j);
    f.parity.push_back(datagram(parity[j]));
  }
  return f;
}

// A frame's datagrams in the host's order, leaving out the data shards in `lost`; the clock
// moves 1 ms after each and `gap` after the last.
void appendFrame(Bytes& out, const Frame& f, std::vector<int> lost = {}, uint8_t gap = 160) {
  std::vector<Bytes> order;
  const size_t m = f.parity.size();
  // Data shards sent before each parity shard, rounded up. Three data and two parity shards give
  // groups of 2, so the order is d0 d1 p0 d2 p1. Without parity the group is larger than the
  // frame, so one pass takes all the data.
  const size_t group = m > 0 ? (f.data.size() + m - 1) / m : f.data.size() + 1;
  size_t d = 0, p = 0;
  while (d < f.data.size() || p < m) {
    for (size_t n = 0; n < group && d < f.data.size(); ++n, ++d) {
      // A lost shard still counts towards its group, so a loss leaves a hole and does not shift
      // the parity shards after it.
      if (std::find(lost.begin(), lost.end(), static_cast<int>(d)) == lost.end()) {
        order.push_back(f.data[d]);
      }
    }
    if (p < m) order.push_back(f.parity[p++]);
  }
  for (size_t i = 0; i < order.size(); ++i) record(out, i + 1 < order.size() ? 10 : gap, order[i]);
}

void frameReceiverSeeds() {
  const std::string t = "fuzz_frame_receiver";
  {  // Reed-Solomon parity, nothing lost.
    Bytes in{0x03};
    appendFrame(in, makeFrame(0, 3, 2, true, 0, true));
    for (uint16_t s = 1; s < 4; ++s) appendFrame(in, makeFrame(s, 2, 1, false, 0, true));
    writeSeed(t, "rs_clean", in);
  }
  {  // Reed-Solomon rebuilds two lost data shards.
    Bytes in{0x05};
    // Two losses against two parity shards is the most Reed-Solomon can repair here: any four of
    // the six shards are enough.
    appendFrame(in, makeFrame(0, 4, 2, true, 0, true), {1, 3});
    appendFrame(in, makeFrame(1, 3, 1, false, 0, true), {0});
    writeSeed(t, "rs_rebuild", in);
  }
  {  // XOR parity rebuilds one lost shard per group.
    Bytes in{0x07};
    // Shard 2 shares parity 0 with shard 0, so XORing those two datagrams' content gives it back.
    // Losing shard 0 as well would leave the group beyond repair.
    appendFrame(in, makeFrame(10, 4, 2, true, 1, false), {2});
    appendFrame(in, makeFrame(11, 2, 1, false, 1, false), {1});
    writeSeed(t, "xor_rebuild", in);
  }
  {  // No parity: a loss is NACKed, the rest is delivered after the hold.
    Bytes in{0x01};
    appendFrame(in, makeFrame(100, 2, 0, true, 0, true));
    appendFrame(in, makeFrame(101, 3, 0, false, 0, true), {1}, 20);
    appendFrame(in, makeFrame(102, 1, 0, false, 0, true));
    appendFrame(in, makeFrame(103, 1, 0, false, 0, true), {}, 0xFF);
    writeSeed(t, "no_parity_loss", in);
  }
  {  // Out of order across the 16-bit wrap, a duplicate and a replayed keyframe.
    Bytes in{0x09};
    // Kept in a variable so that the replay at the end is byte for byte the same as the first
    // sending. The sequence numbers arrive as 65534, 0, 65535, 1, 65534.
    const Frame key = makeFrame(65534, 2, 1, true, 0, true);
    appendFrame(in, key);
    appendFrame(in, makeFrame(0, 1, 0, false, 0, true), {}, 5);
    appendFrame(in, makeFrame(65535, 2, 0, false, 0, true), {}, 5);
    appendFrame(in, makeFrame(1, 1, 0, false, 0, true));
    appendFrame(in, key);
    writeSeed(t, "reorder_wrap", in);
  }
}

// --- UDP datagrams ------------------------------------------------------------------------

constexpr std::array<uint8_t, 12> kStunId = {0x51, 0x58, 0x46, 0x55, 0x5A, 0x5A,
                                             0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
// The sources fit in the low two bits of a record's head byte, which leaves bits 4 and 8 free to
// be ORed in by the seeds below.
constexpr uint8_t kFromRelay = 0, kFromHost = 2, kFromStranger = 3;

// A STUN binding success response: type 0x0101, a length of 12 for the single attribute, the magic
// cookie, the transaction id, then the attribute. Passing 0x0020 gives the XOR-ed form of the
// address, while other types carry it plainly.
Bytes stunAnswer(uint16_t attribute) {
  Bytes d = {0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42};
  d.insert(d.end(), kStunId.begin(), kStunId.end());
  uint16_t port = 40123;
  uint32_t ip = 0xCB007105;  // 203.0.113.5
  if (attribute == 0x0020) {
    // The port is masked with the upper half of the magic cookie and the address with all of it:
    // 40123 (0x9CBB) becomes 0xBDA9 and 0xCB007105 becomes 0xEA12D547.
    port ^= 0x2112;
    ip ^= 0x2112A442;
  }
  // Type, value length 8, a zero byte, family 1 for IPv4, then port and address in network byte
  // order. These 4 + 8 bytes are the 12 announced in the message header.
  const Bytes attr = {static_cast<uint8_t>(attribute >> 8), static_cast<uint8_t>(attribute),
                      0x00, 0x08, 0x00, 0x01, static_cast<uint8_t>(port >> 8),
                      static_cast<uint8_t>(port), static_cast<uint8_t>(ip >> 24),
                      static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8),
                      static_cast<uint8_t>(ip)};
  d.insert(d.end(), attr.begin(), attr.end());
  return d;
}

// Every kind gets the same role, epoch, allocation and token, so packets from here differ only in
// what the kind changes.
Bytes relayPacket(net::RelayControlPacket::Kind kind) {
  net::RelayControlPacket p;
  p.kind = kind;
  p.role = net::RelayControlPacket::kRoleViewer;
  p.epoch = 3;
  p.allocationId = 77;
  for (size_t i = 0; i < p.token.size(); ++i) p.token[i] = static_cast<uint8_t>(i * 0x11);
  const auto bytes = p.encode();
  return Bytes(bytes.begin(), bytes.end());
}

void udpSeeds() {
  const std::string t = "fuzz_udp_datagram";
  const int64_t wallMs = 1767225600000;  // the fake clock's wall start
  const Frame video = makeFrame(5, 1, 1, true, 0, true);
  // A copy, because the video seed and the relay_ack seed still need the datagram unchanged.
  Bytes sub = video.data[0];
  sub[0] |= 0x40;  // display slot 1
  Bytes audio(32 + 20, 0x11);
  audio[0] = net::kVideoFlagAudio;
  net::storeU16(audio.data() + 2, 9);
  // States the 20 payload bytes that follow the first 32, so it must change together with the size
  // of the buffer.
  net::storeU16(audio.data() + 22, 20);
  Bytes probe(32 + 64, 0xAA);
  probe[0] = net::kProbeMarker;
  // Both times lie before the clock's start, by 40 and 20 ms, so the echo does not come from the
  // future.
  const auto echo = net::buildRttEchoReply(static_cast<uint64_t>(wallMs - 40), wallMs - 20);
  const Bytes echoLong(echo.begin(), echo.end());
  // The first 16 bytes of the same reply, which gives the rtt_echo seed a shorter form beside the
  // full one.
  const Bytes echoShort(echo.begin(), echo.begin() + 16);
  const Bytes hole(net::kHolePunchPacket.begin(), net::kHolePunchPacket.end());

  // Each seed is a named list of head byte and datagram, and list order is arrival order. In
  // relay_ack, a video datagram from the relay sits between two acknowledgements.
  const std::vector<std::pair<std::string, std::vector<std::pair<uint8_t, Bytes>>>> seeds = {
      {"video", {{kFromHost | 4, video.data[0]}, {kFromHost, video.parity[0]}, {kFromRelay, sub}}},
      {"audio_probe", {{kFromHost, audio}, {kFromHost | 8, probe}, {kFromStranger, hole}}},
      {"relay_ack", {{kFromRelay, relayPacket(net::RelayControlPacket::Kind::kAck)},
                     {kFromRelay, video.data[0]},
                     {kFromRelay | 4, relayPacket(net::RelayControlPacket::Kind::kAck)}}},
      {"relay_error", {{kFromStranger, relayPacket(net::RelayControlPacket::Kind::kError)},
                       {kFromRelay, relayPacket(net::RelayControlPacket::Kind::kHello)}}},
      {"stun", {{kFromStranger, stunAnswer(0x0020)}, {kFromStranger, stunAnswer(0x0001)}}},
      {"rtt_echo", {{kFromHost | 4, echoLong}, {kFromHost | 4, echoLong}, {kFromHost, echoShort},
                    {kFromHost | 4, echoLong}, {kFromHost, echoLong}}},
  };
  for (const auto& [name, datagrams] : seeds) {
    Bytes in;
    for (const auto& [source, d] : datagrams) record(in, source, d);
    writeSeed(t, name, in);
  }
}

// --- text inputs --------------------------------------------------------------------------

void hostMessageSeeds() {
  const std::string t = "fuzz_host_viewer_messages";
  // Lines are either a JSON message or a bare number. The line ends sit in ordinary literals
  // because a raw literal would keep \n as two characters. Frame 2 is asked for twice, the second
  // time for shard 1 alone, and the later messages add -1 as an index and as a display.
  writeSeed(t, "nack",
            R"({"type":"nack","frameSeq":2,"dataIndices":[1,3],"fecIndices":[0]})"
            "\n20\n"
            R"({"type":"nack","frameSeq":2,"dataIndices":[1],"fecIndices":[]})"
            "\n60\n"
            R"({"type":"nack","frameSeq":4,"dataIndices":[-1],"fecIndices":[-1]})"
            "\n"
            R"({"type":"nack","frameSeq":1,"dataIndices":[0,2],"displayIndex":2})"
            "\n"
            R"({"type":"nack","frameSeq":5,"dataIndices":[-1],"fecIndices":[-1],"displayIndex":-1})"
            "\n");
  // Three reports: a nearly clean one, one with drops and a frozen viewer, and one that leaves out
  // the frame counters and carries health and loss-rate members instead.
  writeSeed(t, "feedback",
            R"({"type":"congestion-feedback","framesOK":30,"frameDrops":0,"fecFails":0,"fecRecovers":1,"jitter":1.5,"latePackets":0,"totalPackets":900,"decodeQueueDepth":1,"viewerFrozen":false,"freezeAgeMs":0,"freezeCause":""})"
            "\n500\n"
            R"({"type":"congestion-feedback","framesOK":20,"frameDrops":4,"fecFails":6,"fecRecovers":3,"jitter":12.0,"latePackets":40,"totalPackets":700,"decodeQueueDepth":3,"viewerFrozen":true,"freezeAgeMs":800,"freezeCause":"fec-fail"})"
            "\n500\n"
            R"({"type":"congestion-feedback","healthState":1,"lossRate":0.05,"lossRate5s":0.02,"nackActiveUntilMs":1200,"lastPressureEventMs":1100,"queueAgeMs":40,"congestionCeilingBps":8000000})"
            "\n");
  // Flags of the wrong type read as unset: once a throw in the harness itself.
  writeSeed(t, "feedback_wrong_types",
            R"({"type":"congestion-feedback","framesOK":"30","viewerFrozen":"senderBlocked","freezeAgeMs":"9","senderLimited":1,"senderBlocked":"yes","queueDepth":null,"lossRate":"0.5"})"
            "\n");
  // Two pongs with consecutive sequence numbers and host times 40 apart, then a nack, so one input
  // mixes message types.
  writeSeed(t, "rtt_pong",
            "40\n"
            R"({"type":"rtt-pong","seq":0,"hostTime":1000})"
            "\n50\n"
            R"({"type":"rtt-pong","seq":1,"hostTime":1040})"
            "\n"
            R"({"type":"nack","frameSeq":3,"dataIndices":[0],"fecIndices":[1]})"
            "\n");
}

void assemblerSeeds() {
  const std::string t = "fuzz_webrtc_text_assembler";
  // Writes one text fragment as a record, with the repeat value as its head byte; 0 is the plain
  // case.
  auto piece = [](Bytes& out, const std::string& text, uint8_t repeat = 0) {
    record(out, repeat, Bytes(text.begin(), text.end()));
  };
  {
    Bytes in;
    piece(in, R"({"type":"mouse-move","x":10,"y":20})");
    // This and the next two pieces join into one clipboard message with the text "hello world"; no
    // piece is valid JSON alone.
    piece(in, R"({"type":"clipboard-sync","text":"h)");
    piece(in, R"(ello wor)");
    piece(in, R"(ld"})");
    writeSeed(t, "pieces", in);
  }
  {
    Bytes in;
    piece(in, R"({"type":"file-chunk","data":")");
    // The low bits hold 100, and 100 times 1,000 characters makes 100,000 bytes from a small seed
    // file.
    piece(in, std::string(1000, 'A'), 0x80 | 100);  // about 100 KB of it
    piece(in, R"("})");
    // Complete JSON, but an array and not an object, straight after the large message.
    piece(in, R"([1,2,{"a":null}])");
    writeSeed(t, "large", in);
  }
  {
    Bytes in;
    piece(in, R"({"type":"key","code":)");
    // Falls between two halves that would form a valid message without it; with it in the middle,
    // the joined text no longer parses.
    piece(in, R"(not json)");
    piece(in, R"(17, "down":true})");
    piece(in, R"("text")");
    writeSeed(t, "truncated", in);
  }
}

void storeSeeds() {
  const std::string t = "fuzz_stores";
  // The leading byte picks the store, here 0 for the settings; history uses 1 and the address book
  // 2. It is built as a one-character string because a literal starting with a zero byte would
  // convert to an empty string.
  writeSeed(t, "settings", std::string(1, '\0') + R"({
  "audioStreaming": true,
  "autoLockOnDisconnect": false,
  "ipWhitelist": "192.0.2.0/24",
  "keyboardMode": 1,
  "language": "en",
  "loggingLevel": 2,
  "nickname": "desk",
  "recordingDisplayIndex": -1,
  "serverHost": "signal.example.test",
  "serverPort": "8443",
  "unattendedEnabled": true,
  "unattendedPassword": "pw1"
})");
  writeSeed(t, "history", std::string(1, '\1') + R"([
  {"computerName": "lab", "direction": "incoming", "durationSec": 125, "partnerId": "123456789", "timestamp": "2026-01-02T03:04:05Z"},
  {"computerName": "", "direction": "outgoing", "durationSec": 0, "partnerId": "987654321", "timestamp": "2026-01-01T00:00:00Z"}
])");
  writeSeed(t, "addressbook", std::string(1, '\2') + R"([
  {"label": "Office", "partnerId": "123456789", "unattendedPw": ""},
  {"label": "", "partnerId": "555000111", "unattendedPw": "abcd"}
])");
}

void ipWhitelistSeeds() {
  const std::string t = "fuzz_ip_whitelist";
  writeSeed(t, "v4-range", std::string("192.168.1.0/24"));
  // Mixes comma, semicolon and line break as separators, and includes an IPv4 address mapped into
  // IPv6.
  writeSeed(t, "mixed", std::string("10.0.0.1, fd00::/8; ::ffff:127.0.0.1\n2001:db8::1/128"));
  // Each entry breaks a different rule: an octet above 255, an IPv4 prefix above 32, a second "::"
  // and a word that is no address.
  writeSeed(t, "malformed", std::string("300.1.1.1 1.2.3.4/33 ::1::2 abc"));
  // Unusual spellings: an IPv6 address ending in dotted IPv4, whose /96 covers exactly the six
  // groups before it, a zone suffix, and zero-length prefixes that match every address.
  writeSeed(t, "edges", std::string("1:2:3:4:5:6:7.8.9.10/96 fe80::1%eth0 0.0.0.0/0 ::/0"));
}

void uploadFoldersSeeds() {
  const std::string t = "fuzz_upload_folders";
  writeSeed(t, "folders", std::string(".\nDocuments\nDownloads/in\n"));
  // One path per line: an absolute path, a climb out of the folder, a ".." in the middle, an empty
  // component with a carriage return, an empty line and a hidden .part name.
  writeSeed(t, "hostile", std::string("/etc\n../up\na/../b\na//b\r\n\n.quendix-0123456789abcdef.part"));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  // Must come before the calls below, which all write under this folder. Their order among
  // themselves does not matter, since each fills its own target's folder.
  gRoot = argv[1];
  frameReceiverSeeds();
  udpSeeds();
  hostMessageSeeds();
  assemblerSeeds();
  storeSeeds();
  ipWhitelistSeeds();
  uploadFoldersSeeds();
  return 0;
}
