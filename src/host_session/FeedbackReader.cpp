/*
 * Turns a viewer's JSON congestion report into the numbers a congestion controller works from.
 * readFeedbackFields resets the output and runs a Scanner over the text, which checks the JSON in
 * one forward pass and hands a top-level member to assign as soon as its value is read. Nested
 * values are checked but not kept. Names and values stay views into the caller's text, so the text
 * must outlive the scan. congestionInputsFromFields then derives loss rates, a health level and a
 * freeze time, relying on counts that were clamped on the way in.
 */
#include "host_session/FeedbackReader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace quendix::host {

namespace {

constexpr std::string_view kFeedbackType = "congestion-feedback";

// kOther stands for a name the reader has no use for; its value is still checked as JSON and then
// dropped.
enum class Key {
  kOther,
  kType,
  kFramesOk,
  kFecFails,
  kFrameDrops,
  kLatePackets,
  kTotalPackets,
  kDecodeQueueDepth,
  kFreezeAgeMs,
  kViewerFrozen
};

// The length narrows the choice to at most two candidates. Matching is exact and case-sensitive,
// so "framesOk" is unknown. A new name needs an entry under its own length here and a case in
// assign.
Key keyOf(std::string_view k) {
  switch (k.size()) {
    case 4:
      return k == "type" ? Key::kType : Key::kOther;
    case 8:
      return k == "framesOK" ? Key::kFramesOk : k == "fecFails" ? Key::kFecFails : Key::kOther;
    case 10:
      return k == "frameDrops" ? Key::kFrameDrops : Key::kOther;
    case 11:
      return k == "latePackets"   ? Key::kLatePackets
             : k == "freezeAgeMs" ? Key::kFreezeAgeMs
                                  : Key::kOther;
    case 12:
      return k == "totalPackets"   ? Key::kTotalPackets
             : k == "viewerFrozen" ? Key::kViewerFrozen
                                   : Key::kOther;
    case 16:
      return k == "decodeQueueDepth" ? Key::kDecodeQueueDepth : Key::kOther;
    default:
      return Key::kOther;
  }
}

// NaN, infinities, zero and negatives become 0, and large values stop at 4294967295. Fractions
// survive: 2.5 stays 2.5. The cap lets congestionInputsFromFields cast a count to uint32_t without
// leaving that type's range.
double countOf(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  return std::min(v, static_cast<double>(std::numeric_limits<uint32_t>::max()));
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For literals and containers raw stays empty and kind alone tells what was read. string() fills
// only raw and escaped, so a member name keeps the default kind.
struct Value {
  enum class Kind { kString, kNumber, kTrue, kFalse, kNull, kContainer } kind = Kind::kNull;
  std::string_view raw;  // a string's bytes between the quotes, or a number's text
  bool escaped = false;  // ... with at least one escape
};

// A validating single-pass scanner of JSON text; it keeps only what the caller asks for.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // Members are assigned while the scan runs, so a failure near the end leaves the earlier ones
  // already written to out.
  bool document(FeedbackFields& out) {
    // An object has to start with '{', so 0xEF is accepted only as the start of a complete UTF-8
    // byte order mark.
    if (end_ - p_ >= 1 && static_cast<unsigned char>(*p_) == 0xEF) {
      if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
          static_cast<unsigned char>(p_[2]) != 0xBF) {
        return false;
      }
      p_ += 3;
    }
    ws();
    if (p_ >= end_ || *p_ != '{') return false;
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      // After a comma the loop insists on another name, so {"a":1,} fails at the quote check.
      for (;;) {
        Value name;
        if (p_ >= end_ || *p_ != '"' || !string(name)) return false;
        ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        Value v;
        if (!value(2, v)) return false;
        // Only members of the outermost object get here; the same name inside a nested object has
        // no effect.
        assign(name, v, out);
        ws();
        if (p_ >= end_) return false;
        if (*p_ == ',') {
          ++p_;
          ws();
          continue;
        }
        if (*p_ != '}') return false;
        ++p_;
        break;
      }
    }
    ws();
    // The tree reader takes a NUL byte for the end of the text; so does this one.
    return p_ == end_ || *p_ == '\0';
  }

 private:
  [[gnu::always_inline]] void ws() {
    if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return;  // compact text
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  // A value whose containers open at `depth` (the top-level object is depth 1).
  [[gnu::always_inline]] bool value(int depth, Value& v) {
    ws();
    if (p_ >= end_) return false;
    // The first byte decides the kind. Whatever fits no other case goes to number, which refuses
    // bytes that cannot start one.
    switch (*p_) {
      case '{':
      case '[':
        v.kind = Value::Kind::kContainer;
        return container(depth);
      case '"':
        v.kind = Value::Kind::kString;
        return string(v);
      case 't':
        v.kind = Value::Kind::kTrue;
        return literal("true");
      case 'f':
        v.kind = Value::Kind::kFalse;
        return literal("false");
      case 'n':
        v.kind = Value::Kind::kNull;
        return literal("null");
      default:
        v.kind = Value::Kind::kNumber;
        return number(v.raw);
    }
  }

  // value and container call each other, and this depth test bounds the recursion so that nested
  // input cannot exhaust the stack. In {"a":[[1]]} the outer array opens at depth 2 and the inner
  // one at 3.
  bool container(int depth) {
    if (depth > kFeedbackMaxDepth) return false;
    const char close = *p_ == '{' ? '}' : ']';
    ++p_;
    ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (close == '}') {
        Value name;
        if (p_ >= end_ || *p_ != '"' || !string(name)) return false;
        ws();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
      }
      Value v;
      if (!value(depth + 1, v)) return false;
      ws();
      if (p_ >= end_) return false;
      if (*p_ == ',') {
        ++p_;
        ws();
        continue;
      }
      if (*p_ != close) return false;
      ++p_;
      return true;
    }
  }

  // The length test keeps the comparison inside the text. What follows the word is left to the
  // caller: in truex the x is neither a comma nor a closing bracket, so the scan fails there.
  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  // A leading zero ends the integer part. In 012 the scan stops after the 0, and the caller
  // refuses the 1 that follows.
  [[gnu::always_inline]] bool number(std::string_view& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ >= end_) return false;
    const char* integer = p_;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return false;
    }
    // Without an exponent, fewer than 300 integer digits stay below 1e300, inside double's limit
    // of about 1.8e308, so the conversion can be skipped.
    const std::ptrdiff_t integerDigits = p_ - integer;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ >= end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    bool exponent = false;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      exponent = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || !isDigit(*p_)) return false;
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    out = std::string_view(start, static_cast<size_t>(p_ - start));
    // A number beyond double's range is refused, as the tree reader refuses it; only an
    // exponent or some 300 digits can get there.
    return (!exponent && integerDigits < 300) || std::isfinite(numberValue(out));
  }

 public:
  // The value of a checked number: plain integers of up to 15 digits (exact in a double)
  // directly, anything else as from_chars (or strtod beyond double's range) reads it.
  static double numberValue(std::string_view text) {
    // front() needs a non-empty text, which number guarantees before it calls this.
    const bool negative = text.front() == '-';
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.size() <= 15 &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return isDigit(c); })) {
      int64_t v = 0;
      for (char c : digits) v = v * 10 + (c - '0');
      return static_cast<double>(negative ? -v : v);
    }
    double out = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
    // from_chars leaves out unchanged here and reports the same code for too large and too small.
    // strtod tells them apart: 1e400 becomes infinity, which number refuses, while 1e-400 becomes
    // 0 and passes. The string copy supplies the terminating NUL that strtod needs.
    if (r.ec == std::errc::result_out_of_range) {
      out = std::strtod(std::string(text).c_str(), nullptr);
    }
    return out;
  }

 private:
  // Shifts in four bits per digit, so 00e9 gives 0xE9. p_ moves only when all four digits are
  // good.
  bool hex4(uint32_t& u) {
    if (end_ - p_ < 4) return false;
    u = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hexValue(p_[i]);
      if (h < 0) return false;
      u = (u << 4) | static_cast<uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  // One UTF-8 sequence of two to four bytes at p_ (shortest form, no surrogates, <= U+10FFFF).
  bool utf8() {
    const auto b = [this](std::ptrdiff_t i) { return static_cast<unsigned char>(p_[i]); };
    const unsigned char c = b(0);
    // The bounds test comes first, so a sequence cut off by the end of the text fails without a
    // read past it.
    const auto cont = [&](std::ptrdiff_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return p_ + i < end_ && b(i) >= lo && b(i) <= hi;
    };
    size_t n = 0;
    // Lead bytes 0x80 to 0xC1 and those above 0xF4 match no branch and leave n at 0. The narrowed
    // second-byte ranges do the rest: E0 80 80 fails because 0x80 is below 0xA0.
    if (c >= 0xC2 && c <= 0xDF) {
      n = cont(1) ? 2 : 0;
    } else if (c == 0xE0) {
      n = cont(1, 0xA0) && cont(2) ? 3 : 0;
    } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
      n = cont(1) && cont(2) ? 3 : 0;
    } else if (c == 0xED) {
      n = cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    } else if (c == 0xF0) {
      n = cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    } else if (c >= 0xF1 && c <= 0xF3) {
      n = cont(1) && cont(2) && cont(3) ? 4 : 0;
    } else if (c == 0xF4) {
      n = cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    }
    p_ += n;
    return n != 0;
  }

  // A string at the opening quote: checked, and its raw bytes kept.
  [[gnu::always_inline]] bool string(Value& v) {
    ++p_;
    const char* start = p_;
    v.escaped = false;
    // Each turn skips a run of plain bytes, then deals with the byte that stopped it: a closing
    // quote, a control character, a UTF-8 sequence or an escape.
    for (;;) {
      // Eight plain bytes at a time: none is '"', '\\', a control character or beyond ASCII.
      while (end_ - p_ >= 8) {
        uint64_t w = 0;
        std::memcpy(&w, p_, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL;
        constexpr uint64_t kHigh = 0x8080808080808080ULL;
        const auto zeroIn = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
        // Each term sets the top bit of a matching byte. The XOR turns the wanted character into
        // zero, the subtraction finds bytes below 0x20, and w & kHigh finds those from 0x80 up.
        const uint64_t special = zeroIn(w ^ (kOnes * '"')) | zeroIn(w ^ (kOnes * '\\')) |
                                 ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
        // With the lowest bits holding the earliest byte, a match in the third byte sets bit 23,
        // and 23 >> 3 moves p_ on by 2.
        if (special != 0) {
          // The lowest flagged byte is a true one (borrows only flag bytes above it).
          p_ += std::countr_zero(special) >> 3;
          break;
        }
        p_ += 8;
      }
      // Finishes a tail shorter than eight bytes; after a flagged word it stops at once.
      while (p_ < end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      if (p_ >= end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        v.raw = std::string_view(start, static_cast<size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        if (!utf8()) return false;
        continue;
      }
      // Only the presence of an escape is noted. Decoding waits for a comparison that needs it, so
      // the values of unknown members are never decoded.
      v.escaped = true;
      ++p_;
      if (p_ >= end_) return false;
      switch (*p_++) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          break;
        case 'u': {
          uint32_t u = 0;
          if (!hex4(u)) return false;
          // A high surrogate must be followed at once by an escaped low one: d83d then de00
          // passes, d83d alone fails. unescape relies on this when it skips the second half
          // unread.
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            uint32_t low = 0;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return false;
          }
          break;
        }
        default:
          return false;
      }
    }
  }

  // The text of an escaped string, as far as a comparison with ASCII names needs it: every
  // character beyond ASCII becomes one byte that no name contains.
  static std::string unescape(std::string_view raw) {
    // The loop reads ahead without bounds checks because string() has already accepted each escape
    // in raw. Decoding never lengthens the text, so one reservation is enough.
    std::string out;
    out.reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] != '\\') {
        out += raw[i];
        continue;
      }
      const char e = raw[++i];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t u = 0;
          for (size_t k = 1; k <= 4; ++k)
            u = (u << 4) | static_cast<uint32_t>(hexValue(raw[i + k]));
          i += 4;
          if (u >= 0xD800 && u <= 0xDBFF) i += 6;  // the low half, checked already
          // An escaped 0041 becomes A and can still match a name, while 00e9 becomes the single
          // byte 0x80.
          out += u < 0x80 ? static_cast<char>(u) : '\x80';
          break;
        }
        default:
          out += e;
          break;  // '"', '\\', '/'
      }
    }
    return out;
  }

  static bool textIs(const Value& v, std::string_view expected) {
    return v.escaped ? unescape(v.raw) == expected : v.raw == expected;
  }

  // The temporary string lives until keyOf has returned its Key, so nothing points into it
  // afterwards. Names without escapes are looked up in place, with no allocation.
  static Key nameOf(const Value& name) {
    return name.escaped ? keyOf(unescape(name.raw)) : keyOf(name.raw);
  }

  // A wrong type is not an error: a count given as the string "90" is stored as 0. Each member
  // overwrites its field, so the last of several duplicates wins, even when its type is wrong.
  static void assign(const Value& name, const Value& v, FeedbackFields& f) {
    const Key key = nameOf(name);
    if (key == Key::kOther) return;
    const double count = v.kind == Value::Kind::kNumber ? countOf(numberValue(v.raw)) : 0;
    switch (key) {
      case Key::kOther:
        break;
      case Key::kType:
        f.isFeedback = v.kind == Value::Kind::kString && textIs(v, kFeedbackType);
        break;
      case Key::kFramesOk:
        f.framesOk = count;
        break;
      case Key::kFecFails:
        f.fecFails = count;
        break;
      case Key::kFrameDrops:
        f.frameDrops = count;
        break;
      case Key::kLatePackets:
        f.latePackets = count;
        break;
      case Key::kTotalPackets:
        f.totalPackets = count;
        break;
      case Key::kDecodeQueueDepth:
        f.decodeQueueDepth = count;
        break;
      case Key::kFreezeAgeMs:
        f.freezeAgeMs = count;
        break;
      case Key::kViewerFrozen:
        // Only the literal true counts; 1 or the string "true" reads as not frozen.
        f.viewerFrozen = v.kind == Value::Kind::kTrue;
        break;
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

// True means well-formed, not relevant: an object of another type also returns true, so isFeedback
// must be looked at separately. After false, out may be partly filled.
bool readFeedbackFields(std::string_view text, FeedbackFields& out) {
  out = FeedbackFields{};
  return Scanner(text).document(out);
}

CongestionInputs congestionInputsFromFields(const FeedbackFields& f, int64_t nowMs) {
  CongestionInputs in;
  // With 90 good frames, 4 FEC failures and 6 drops the loss is 10 / 100 = 0.1. That is not above
  // 0.1, so the health state is 1. A report without frames has no loss but still sets
  // zeroFrameCount.
  const double frames = f.framesOk + f.fecFails + f.frameDrops;
  in.lossRate = frames > 0 ? (f.fecFails + f.frameDrops) / frames : 0.0;
  // Late packets can outnumber the total, hence the cap at 1. Without a packet total the frame
  // loss stands in.
  in.lossRate5s = f.totalPackets > 0 ? std::min(1.0, f.latePackets / f.totalPackets) : in.lossRate;
  in.healthState = in.lossRate > 0.1 ? 2 : in.lossRate > 0.02 ? 1 : 0;
  in.queueDepth = static_cast<uint32_t>(f.decodeQueueDepth);
  in.zeroFrameCount = f.framesOk == 0 ? 1 : 0;
  // The age is capped at a minute and halved: 4000 ms puts the event 2000 ms before nowMs, and no
  // freeze puts it more than 30000 ms back. Without a freeze the field keeps its default.
  if (f.viewerFrozen) {
    const double age = std::min(f.freezeAgeMs, 60000.0);
    in.lastPressureEventMs = nowMs - static_cast<int64_t>(age / 2);
  }
  return in;
}

}  // namespace quendix::host
