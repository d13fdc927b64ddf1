#include "host/FeedbackReader.h"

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

// The text is read from a copy followed by this many NUL bytes: every byte the scanner looks
// at is then in bounds, a NUL stops every token (as it ends the text for the tree reader), and
// no step needs a separate end check.
constexpr size_t kPadding = 32;
constexpr size_t kStackText = 2048;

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

template <typename T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// `p` holds exactly the N - 1 characters of `lit` (N - 1 bytes readable at p): a few word
// compares once the length is known.
template <size_t N>
bool same(const char* p, const char (&lit)[N]) {
  constexpr size_t n = N - 1;
  static_assert(n >= 4);
  if constexpr (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (load<uint64_t>(p + i) != load<uint64_t>(lit + i)) return false;
    }
    return n % 8 == 0 || load<uint64_t>(p + n - 8) == load<uint64_t>(lit + n - 8);
  } else {
    return load<uint32_t>(p) == load<uint32_t>(lit) &&
           load<uint32_t>(p + n - 4) == load<uint32_t>(lit + n - 4);
  }
}

Key keyOf(const char* k, size_t n) {
  switch (n) {
    case 4:
      return same(k, "type") ? Key::kType : Key::kOther;
    case 8:
      return same(k, "framesOK")   ? Key::kFramesOk
             : same(k, "fecFails") ? Key::kFecFails
                                   : Key::kOther;
    case 10:
      return same(k, "frameDrops") ? Key::kFrameDrops : Key::kOther;
    case 11:
      return same(k, "latePackets")   ? Key::kLatePackets
             : same(k, "freezeAgeMs") ? Key::kFreezeAgeMs
                                      : Key::kOther;
    case 12:
      return same(k, "totalPackets")   ? Key::kTotalPackets
             : same(k, "viewerFrozen") ? Key::kViewerFrozen
                                       : Key::kOther;
    case 16:
      return same(k, "decodeQueueDepth") ? Key::kDecodeQueueDepth : Key::kOther;
    default:
      return Key::kOther;
  }
}

double countOf(double v) {
  if (!std::isfinite(v) || v <= 0) return 0;
  return std::min(v, static_cast<double>(std::numeric_limits<uint32_t>::max()));
}

bool isDigit(char c) { return static_cast<unsigned>(c - '0') <= 9; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* ws(const char* p) {
  if (static_cast<unsigned char>(*p) > ' ') return p;  // compact text
  while (isSpace(*p)) ++p;
  return p;
}

// Past the bytes of a string that need no check: not '"', '\\', a control byte or beyond
// ASCII, eight at a time. The padding's NUL stops it.
const char* skipPlain(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const auto zeroIn = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  for (;;) {
    const uint64_t w = load<uint64_t>(p);
    const uint64_t special = zeroIn(w ^ (kOnes * '"')) | zeroIn(w ^ (kOnes * '\\')) |
                             ((w - kOnes * 0x20) & ~w & kHigh) | (w & kHigh);
    // The lowest flagged byte is a true one (borrows only flag bytes above it).
    if (special != 0) return p + (std::countr_zero(special) >> 3);
    p += 8;
  }
}

// One UTF-8 sequence of two to four bytes at p (shortest form, no surrogates, <= U+10FFFF);
// the byte after it, or null.
const char* utf8(const char* p) {
  const auto b = [p](int i) { return static_cast<unsigned char>(p[i]); };
  const auto cont = [&](int i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return b(i) >= lo && b(i) <= hi;
  };
  const unsigned char c = b(0);
  int n = 0;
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
  return n != 0 ? p + n : nullptr;
}

bool hex4(const char*& p, uint32_t& u) {
  u = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return false;
    u = (u << 4) | static_cast<uint32_t>(h);
  }
  p += 4;
  return true;
}

// The rest of a string from its first byte that skipPlain stopped at: the closing quote, or
// null for a control byte, invalid UTF-8 or a bad escape. Sets `escaped` on an escape.
[[gnu::noinline]] const char* stringRest(const char* p, bool& escaped) {
  for (;;) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p;
    if (c < 0x20) return nullptr;  // the padding's NUL too
    if (c >= 0x80) {
      p = utf8(p);
      if (p == nullptr) return nullptr;
    } else {
      escaped = true;
      ++p;
      switch (*p++) {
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
          if (!hex4(p, u)) return nullptr;
          if (u >= 0xD800 && u <= 0xDBFF) {
            if (p[0] != '\\' || p[1] != 'u') return nullptr;
            p += 2;
            uint32_t low = 0;
            if (!hex4(p, low) || low < 0xDC00 || low > 0xDFFF) return nullptr;
          } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return nullptr;
          }
          break;
        }
        default:
          return nullptr;
      }
    }
    p = skipPlain(p);
  }
}

// A string after its opening quote: its closing quote, or null.
const char* stringEnd(const char* p, bool& escaped) {
  p = skipPlain(p);
  return *p == '"' ? p : stringRest(p, escaped);
}

// The text of an escaped string, as far as a comparison with ASCII names needs it: every
// character beyond ASCII becomes one byte that no name contains.
std::string unescape(std::string_view raw) {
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
        for (size_t k = 1; k <= 4; ++k) u = (u << 4) | static_cast<uint32_t>(hexValue(raw[i + k]));
        i += 4;
        if (u >= 0xD800 && u <= 0xDBFF) i += 6;  // the low half, checked already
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

// A number of any form from its first byte: the byte after it, or null when it is malformed
// or beyond double's range (as the tree reader refuses it); `value` as from_chars reads it
// (strtod beyond double's range).
[[gnu::noinline]] const char* numberSlow(const char* p, double& value) {
  const char* start = p;
  if (*p == '-') ++p;
  const char* integer = p;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  const std::ptrdiff_t integerDigits = p - integer;
  if (*p == '.') {
    ++p;
    if (!isDigit(*p)) return nullptr;
    while (isDigit(*p)) ++p;
  }
  bool exponent = false;
  if (*p == 'e' || *p == 'E') {
    exponent = true;
    ++p;
    if (*p == '+' || *p == '-') ++p;
    if (!isDigit(*p)) return nullptr;
    while (isDigit(*p)) ++p;
  }
  const auto r = std::from_chars(start, p, value);
  if (r.ec == std::errc::result_out_of_range) {
    value = std::strtod(std::string(start, p).c_str(), nullptr);
  }
  // Only an exponent or some 300 digits reach beyond double's range.
  if ((exponent || integerDigits >= 300) && !std::isfinite(value)) return nullptr;
  return p;
}

// A count at p: a number as countOf takes it. Plain integers of up to 15 digits (exact in a
// double) in one pass, anything else through numberSlow.
const char* count(const char* p, double& out) {
  const char* start = p;
  const bool negative = *p == '-';
  p += negative;
  unsigned d = static_cast<unsigned char>(*p) - '0';
  if (d > 9) return nullptr;
  uint64_t v = d;
  ++p;
  if (d != 0) {
    // Wraps beyond 19 digits; such numbers go to numberSlow below.
    while ((d = static_cast<unsigned char>(*p) - '0') <= 9) {
      v = v * 10 + d;
      ++p;
    }
  }
  if (p - start - negative > 15 || *p == '.' || *p == 'e' || *p == 'E') {
    double value = 0;
    p = numberSlow(start, value);
    out = countOf(value);
    return p;
  }
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  out = negative ? 0.0 : static_cast<double>(std::min(v, kMax));
  return p;
}

// Past a number at p whose value nobody reads: only its form is checked, and its range where
// an exponent or a long integer part could leave double's.
const char* skipNumber(const char* p) {
  const char* start = p;
  p += *p == '-';
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    ++p;
    while (isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (*p == '.') {
    ++p;
    if (!isDigit(*p)) return nullptr;
    while (isDigit(*p)) ++p;
  }
  if (*p == 'e' || *p == 'E' || p - start >= 300) {
    double ignored = 0;
    return numberSlow(start, ignored);
  }
  return p;
}

// Past the literal at p (its first byte already matched), or null.
const char* pastTrue(const char* p) {
  return load<uint32_t>(p) == load<uint32_t>("true") ? p + 4 : nullptr;
}
const char* pastFalse(const char* p) {
  return load<uint32_t>(p + 1) == load<uint32_t>("alse") ? p + 5 : nullptr;
}
const char* pastNull(const char* p) {
  return load<uint32_t>(p) == load<uint32_t>("null") ? p + 4 : nullptr;
}

// The name at p (after its opening quote) when it is one the viewer sends, compared in place:
// the byte after its closing quote, with `key`; null for any other name. The common case then
// takes a few predictable word compares, not a scan whose end the next step waits for.
const char* viewerName(const char* p, Key& key) {
  const char* next = nullptr;
  const auto is = [&]<size_t N>(const char(&lit)[N], Key k) {
    if (!same(p, lit) || p[N - 1] != '"') return false;
    key = k;
    next = p + N;
    return true;
  };
  switch (*p) {
    case 't':
      (void)(is("type", Key::kType) || is("totalPackets", Key::kTotalPackets));
      break;
    case 'f':
      (void)(is("framesOK", Key::kFramesOk) || is("frameDrops", Key::kFrameDrops) ||
             is("fecFails", Key::kFecFails) || is("fecRecovers", Key::kOther) ||
             is("freezeAgeMs", Key::kFreezeAgeMs) || is("freezeCause", Key::kOther));
      break;
    case 'l':
      (void)is("latePackets", Key::kLatePackets);
      break;
    case 'd':
      (void)is("decodeQueueDepth", Key::kDecodeQueueDepth);
      break;
    case 'v':
      (void)is("viewerFrozen", Key::kViewerFrozen);
      break;
    case 'j':
      (void)is("jitter", Key::kOther);
      break;
    default:
      break;
  }
  return next;
}

Key keyOfEscaped(const char* name, size_t n) {
  const std::string text = unescape(std::string_view(name, n));
  return keyOf(text.data(), text.size());
}

const char* value(const char* p, int depth);

// An object or array at p whose containers open at `depth` (the top-level object is depth 1):
// checked and skipped. The byte after it, or null.
[[gnu::noinline]] const char* container(const char* p, int depth) {
  if (depth > kFeedbackMaxDepth) return nullptr;
  const char close = *p == '{' ? '}' : ']';
  p = ws(p + 1);
  if (*p == close) return p + 1;
  for (;;) {
    if (close == '}') {
      if (*p != '"') return nullptr;
      bool escaped = false;
      p = stringEnd(p + 1, escaped);
      if (p == nullptr) return nullptr;
      p = ws(p + 1);
      if (*p != ':') return nullptr;
      p = ws(p + 1);
    }
    p = value(p, depth + 1);
    if (p == nullptr) return nullptr;
    p = ws(p);
    if (*p == ',') {
      p = ws(p + 1);
      continue;
    }
    return *p == close ? p + 1 : nullptr;
  }
}

// Any value at p (white space already skipped), checked and skipped.
const char* value(const char* p, int depth) {
  switch (*p) {
    case '{':
    case '[':
      return container(p, depth);
    case '"': {
      bool escaped = false;
      p = stringEnd(p + 1, escaped);
      return p != nullptr ? p + 1 : nullptr;
    }
    case 't':
      return pastTrue(p);
    case 'f':
      return pastFalse(p);
    case 'n':
      return pastNull(p);
    default:
      return skipNumber(p);
  }
}

// The value at p of a member the governor reads, stored into `f`: counts read 0 unless the
// value is a number, "viewerFrozen" is set only by the literal true. The byte after it, or null.
const char* knownValue(const char* p, Key key, FeedbackFields& f) {
  double n = 0;
  bool isTrue = false;
  bool isFeedbackType = false;
  switch (*p) {
    case '"': {
      const char* s = p + 1;
      if (key == Key::kType && same(s, "congestion-feedback") && s[19] == '"') {
        f.isFeedback = true;
        return s + 20;
      }
      bool escaped = false;
      p = stringEnd(s, escaped);
      if (p == nullptr) return nullptr;
      const size_t size = static_cast<size_t>(p - s);
      ++p;
      if (key == Key::kType) {
        isFeedbackType = escaped ? unescape(std::string_view(s, size)) == "congestion-feedback"
                                 : size == 19 && same(s, "congestion-feedback");
      }
      break;
    }
    case 't':
      p = pastTrue(p);
      isTrue = true;
      break;
    case 'f':
      p = pastFalse(p);
      break;
    case 'n':
      p = pastNull(p);
      break;
    case '{':
    case '[':
      p = container(p, 2);
      break;
    default:
      p = count(p, n);
      break;
  }
  switch (key) {
    case Key::kOther:
      break;
    case Key::kType:
      f.isFeedback = isFeedbackType;
      break;
    case Key::kFramesOk:
      f.framesOk = n;
      break;
    case Key::kFecFails:
      f.fecFails = n;
      break;
    case Key::kFrameDrops:
      f.frameDrops = n;
      break;
    case Key::kLatePackets:
      f.latePackets = n;
      break;
    case Key::kTotalPackets:
      f.totalPackets = n;
      break;
    case Key::kDecodeQueueDepth:
      f.decodeQueueDepth = n;
      break;
    case Key::kFreezeAgeMs:
      f.freezeAgeMs = n;
      break;
    case Key::kViewerFrozen:
      f.viewerFrozen = isTrue;
      break;
  }
  return p;
}

// The top-level object of padded text at p, whose end is `end`.
bool document(const char* p, const char* end, FeedbackFields& f) {
  if (static_cast<unsigned char>(*p) == 0xEF) {
    if (static_cast<unsigned char>(p[1]) != 0xBB || static_cast<unsigned char>(p[2]) != 0xBF) {
      return false;
    }
    p += 3;
  }
  p = ws(p);
  if (*p != '{') return false;
  p = ws(p + 1);
  if (*p == '}') {
    ++p;
  } else {
    for (;;) {
      if (*p != '"') return false;
      const char* name = p + 1;
      Key key = Key::kOther;
      p = viewerName(name, key);
      if (p == nullptr) {
        bool escaped = false;
        p = stringEnd(name, escaped);
        if (p == nullptr) return false;
        const size_t nameSize = static_cast<size_t>(p - name);
        key = escaped ? keyOfEscaped(name, nameSize) : keyOf(name, nameSize);
        ++p;
      }
      p = ws(p);
      if (*p != ':') return false;
      p = ws(p + 1);
      // A value that fails leaves `f` part-written; the caller's contract allows it.
      p = key == Key::kOther ? value(p, 2) : knownValue(p, key, f);
      if (p == nullptr) return false;
      p = ws(p);
      if (*p == ',') {
        p = ws(p + 1);
        continue;
      }
      if (*p != '}') return false;
      ++p;
      break;
    }
  }
  p = ws(p);
  // The tree reader takes a NUL byte for the end of the text; so does this one.
  return p == end || *p == '\0';
}

}  // namespace

bool readFeedbackFields(std::string_view text, FeedbackFields& out) {
  out = FeedbackFields{};
  char stackCopy[kStackText + kPadding];
  std::string heapCopy;
  char* copy = stackCopy;
  if (text.size() > kStackText) {
    heapCopy.resize(text.size() + kPadding);
    copy = heapCopy.data();
  }
  std::memcpy(copy, text.data(), text.size());
  std::memset(copy + text.size(), 0, kPadding);
  return document(copy, copy + text.size(), out);
}

CongestionInputs congestionInputsFromFields(const FeedbackFields& f, int64_t nowMs) {
  CongestionInputs in;
  const double frames = f.framesOk + f.fecFails + f.frameDrops;
  in.lossRate = frames > 0 ? (f.fecFails + f.frameDrops) / frames : 0.0;
  in.lossRate5s = f.totalPackets > 0 ? std::min(1.0, f.latePackets / f.totalPackets) : in.lossRate;
  in.healthState = in.lossRate > 0.1 ? 2 : in.lossRate > 0.02 ? 1 : 0;
  in.queueDepth = static_cast<uint32_t>(f.decodeQueueDepth);
  in.zeroFrameCount = f.framesOk == 0 ? 1 : 0;
  if (f.viewerFrozen) {
    const double age = std::min(f.freezeAgeMs, 60000.0);
    in.lastPressureEventMs = nowMs - static_cast<int64_t>(age / 2);
  }
  return in;
}

}  // namespace quendix::host
