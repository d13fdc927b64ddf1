#pragma once

// A plain table-driven Reed-Solomon coder written straight from the wire code's formulas, used
// as the independent oracle of the ISA-L codec in tests and as its baseline in benchmarks.
// Deliberately naive: one table look-up per byte, a full k x k Gauss-Jordan for rebuilds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quendix::oracle {

class ScalarGf {
 public:
  static const ScalarGf& instance() {
    static const ScalarGf gf;
    return gf;
  }

  uint8_t exp(int i) const { return gfExp_[i]; }
  uint8_t log(uint8_t x) const { return gfLog_[x]; }
  uint8_t mul(uint8_t a, uint8_t b) const { return gfMul_[a][b]; }
  const uint8_t* mulRow(uint8_t a) const { return gfMul_[a].data(); }
  // Defined for x != 0 only (the formula would give 1 for 0).
  uint8_t inv(uint8_t x) const { return gfExp_[255 - gfLog_[x]]; }

  // c(j, i) = inverse(((k + j) mod 256) XOR (i mod 256)).
  uint8_t cauchy(int k, int j, int i) const {
    return inv(static_cast<uint8_t>(((k + j) & 0xFF) ^ (i & 0xFF)));
  }

 private:
  ScalarGf() {
    unsigned t = 1;
    for (int i = 0; i < 255; ++i) {
      gfExp_[i] = static_cast<uint8_t>(t);
      gfLog_[t] = static_cast<uint8_t>(i);
      t = ((t << 1) ^ ((t & 0x80) ? 0x1D : 0)) & 0xFF;
    }
    for (int n = 0; n <= 256; ++n) gfExp_[255 + n] = gfExp_[n];
    gfLog_[0] = 0;
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        gfMul_[a][b] = (a == 0 || b == 0) ? 0 : gfExp_[gfLog_[a] + gfLog_[b]];
      }
    }
  }

  std::array<uint8_t, 512> gfExp_{};
  std::array<uint8_t, 256> gfLog_{};
  std::array<std::array<uint8_t, 256>, 256> gfMul_{};
};

// Parity j = sum over i of c(j, i) * D_i.
inline void scalarEncode(int k, int m, size_t shardBytes, const uint8_t* const* data,
                         uint8_t* const* parity) {
  const ScalarGf& gf = ScalarGf::instance();
  for (int j = 0; j < m; ++j) {
    std::memset(parity[j], 0, shardBytes);
    for (int i = 0; i < k; ++i) {
      const uint8_t* row = gf.mulRow(gf.cauchy(k, j, i));
      for (size_t b = 0; b < shardBytes; ++b) parity[j][b] ^= row[data[i][b]];
    }
  }
}

// Gauss-Jordan on [B | I]: pivot swap with the first lower non-zero row, scale, eliminate.
// False when singular.
inline bool scalarInvert(std::vector<uint8_t>& matrix, int n, std::vector<uint8_t>& inverse) {
  const ScalarGf& gf = ScalarGf::instance();
  const int w = 2 * n;
  std::vector<uint8_t> aug(static_cast<size_t>(n) * w, 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) aug[r * w + c] = matrix[r * n + c];
    aug[r * w + n + r] = 1;
  }
  for (int c = 0; c < n; ++c) {
    if (aug[c * w + c] == 0) {
      int swap = -1;
      for (int r = c + 1; r < n && swap < 0; ++r) {
        if (aug[r * w + c] != 0) swap = r;
      }
      if (swap < 0) return false;
      for (int x = 0; x < w; ++x) std::swap(aug[c * w + x], aug[swap * w + x]);
    }
    const uint8_t scale = gf.inv(aug[c * w + c]);
    for (int x = 0; x < w; ++x) aug[c * w + x] = gf.mul(aug[c * w + x], scale);
    for (int r = 0; r < n; ++r) {
      const uint8_t f = aug[r * w + c];
      if (r == c || f == 0) continue;
      for (int x = 0; x < w; ++x) aug[r * w + x] ^= gf.mul(f, aug[c * w + x]);
    }
  }
  inverse.assign(static_cast<size_t>(n) * n, 0);
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) inverse[r * n + c] = aug[r * w + n + c];
  }
  return true;
}

// The full-inversion rebuild: unit rows of the present data, then the lowest present parity
// rows until k rows; invert; each missing shard is its inverse row applied to the sources.
// Writes the missing shards (ascending) to `missingOut`; false when it cannot.
inline bool scalarRebuild(int k, int m, size_t shardBytes, const uint8_t* const* data,
                          const uint8_t* const* parity, uint8_t* const* missingOut) {
  const ScalarGf& gf = ScalarGf::instance();
  std::vector<int> missing;
  std::vector<uint8_t> matrix;
  std::vector<const uint8_t*> sources;
  for (int i = 0; i < k; ++i) {
    if (data[i] == nullptr) {
      missing.push_back(i);
      continue;
    }
    for (int c = 0; c < k; ++c) matrix.push_back(c == i ? 1 : 0);
    sources.push_back(data[i]);
  }
  for (int j = 0; j < m && static_cast<int>(sources.size()) < k; ++j) {
    if (parity[j] == nullptr) continue;
    for (int c = 0; c < k; ++c) matrix.push_back(gf.cauchy(k, j, c));
    sources.push_back(parity[j]);
  }
  if (static_cast<int>(sources.size()) < k) return false;
  std::vector<uint8_t> inverse;
  if (!scalarInvert(matrix, k, inverse)) return false;
  for (size_t n = 0; n < missing.size(); ++n) {
    uint8_t* out = missingOut[n];
    std::memset(out, 0, shardBytes);
    for (int r = 0; r < k; ++r) {
      const uint8_t v = inverse[missing[n] * k + r];
      if (v == 0) continue;
      const uint8_t* row = gf.mulRow(v);
      for (size_t b = 0; b < shardBytes; ++b) out[b] ^= row[sources[r][b]];
    }
  }
  return true;
}

}  // namespace quendix::oracle
