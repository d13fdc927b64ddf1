#include "net/ReedSolomon.h"

#include <isa-l/erasure_code.h>

#include <vector>

namespace quendix::net {
namespace {

// ISA-L expands every matrix coefficient into 32 bytes of lookup tables.
constexpr size_t kTableBytesPerCoefficient = 32;

// Expanded encode tables of recently used (k, m), per thread: a sender thread cycles through a
// few dozen shapes, and expanding a keyframe's tables again costs about a tenth of its encode.
// Bounded, because every shape up to k + m = 255 would come to tens of MiB.
constexpr size_t kEncodeCacheBytes = 4 << 20;
constexpr size_t kEncodeCacheEntries = 64;

struct EncodeTables {
  int k = 0;
  int m = 0;
  uint64_t lastUse = 0;
  std::vector<unsigned char> tables;
};

struct EncodeCache {
  std::vector<EncodeTables> entries;
  size_t bytes = 0;
  uint64_t useCounter = 0;
  std::vector<unsigned char> matrix;
};

// Cauchy coefficient of parity row j for data column i: inverse((k + j) XOR i). The same
// entry gf_gen_cauchy1_matrix writes at row k + j.
uint8_t cauchy(int k, int j, int i) {
  return gf_inv(static_cast<unsigned char>(((k + j) & 0xFF) ^ (i & 0xFF)));
}

unsigned char* encodeTables(int k, int m) {
  thread_local EncodeCache cache;
  const uint64_t use = ++cache.useCounter;
  for (EncodeTables& entry : cache.entries) {
    if (entry.k == k && entry.m == m) {
      entry.lastUse = use;
      return entry.tables.data();
    }
  }
  const size_t need = kTableBytesPerCoefficient * static_cast<size_t>(k) * m;
  while (!cache.entries.empty() &&
         (cache.bytes + need > kEncodeCacheBytes || cache.entries.size() >= kEncodeCacheEntries)) {
    auto oldest = cache.entries.begin();
    for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it) {
      if (it->lastUse < oldest->lastUse) oldest = it;
    }
    cache.bytes -= oldest->tables.size();
    *oldest = std::move(cache.entries.back());
    cache.entries.pop_back();
  }
  cache.matrix.resize(static_cast<size_t>(k + m) * k);
  gf_gen_cauchy1_matrix(cache.matrix.data(), k + m, k);
  EncodeTables& entry = cache.entries.emplace_back();
  entry.k = k;
  entry.m = m;
  entry.lastUse = use;
  entry.tables.resize(need);
  // Rows k .. k + m - 1 are the parity rows; the rows above them are the identity.
  ec_init_tables(k, m, cache.matrix.data() + static_cast<size_t>(k) * k, entry.tables.data());
  cache.bytes += need;
  return entry.tables.data();
}

// Working memory of a rebuild, kept per thread so that a receive thread allocates only while
// its frames grow.
struct RebuildScratch {
  std::vector<int> missing;
  std::vector<int> parityRows;
  std::vector<unsigned char> coefficients;
  std::vector<unsigned char> subMatrix;
  std::vector<unsigned char> subInverse;
  std::vector<unsigned char> tables;
  std::vector<unsigned char*> sources;
  std::vector<unsigned char*> outputs;
  std::vector<unsigned char> syndromes;
};

RebuildScratch& scratch() {
  thread_local RebuildScratch s;
  return s;
}

bool shapeValid(int k, int m) { return k >= 1 && m >= 0 && k + m <= ReedSolomon::kMaxTotalShards; }

}  // namespace

bool ReedSolomon::encode(int k, int m, size_t shardBytes, const uint8_t* const* data,
                         uint8_t* const* parity) {
  if (!shapeValid(k, m)) return false;
  if (m == 0 || shardBytes == 0) return true;
  // ISA-L takes non-const source pointers but only reads them.
  ec_encode_data(static_cast<int>(shardBytes), k, m, encodeTables(k, m),
                 const_cast<unsigned char**>(data), const_cast<unsigned char**>(parity));
  return true;
}

// With the present data rows being unit rows, the k x k system of the full decode splits: for
// each chosen parity row p, P_p + sum over present i of c(p, i) D_i = sum over missing x of
// c(p, x) D_x. So the e missing shards come from the e x e Cauchy sub-matrix of the chosen rows
// and the missing columns, applied to those "syndromes". The solution is unique, hence equal to
// the full inversion's, at a fraction of its cost (e^3 instead of k^3, and no k x k product).
bool ReedSolomon::rebuild(int k, int m, size_t shardBytes, const uint8_t* const* data,
                          const uint8_t* const* parity, uint8_t* const* missingOut) {
  if (!shapeValid(k, m)) return false;
  RebuildScratch& s = scratch();
  s.missing.clear();
  for (int i = 0; i < k; ++i) {
    if (data[i] == nullptr) s.missing.push_back(i);
  }
  const int e = static_cast<int>(s.missing.size());
  if (e == 0) return true;
  // The lowest-indexed present parity shards, as many as there are missing data shards.
  s.parityRows.clear();
  for (int j = 0; j < m && static_cast<int>(s.parityRows.size()) < e; ++j) {
    if (parity[j] != nullptr) s.parityRows.push_back(j);
  }
  if (static_cast<int>(s.parityRows.size()) < e) return false;

  s.subMatrix.resize(static_cast<size_t>(e) * e);
  s.subInverse.resize(s.subMatrix.size());
  for (int r = 0; r < e; ++r) {
    for (int c = 0; c < e; ++c) {
      s.subMatrix[static_cast<size_t>(r) * e + c] = cauchy(k, s.parityRows[r], s.missing[c]);
    }
  }
  // A Cauchy matrix with distinct points is never singular; kept as a guard.
  if (gf_invert_matrix(s.subMatrix.data(), s.subInverse.data(), e) != 0) return false;
  if (shardBytes == 0) return true;
  const int len = static_cast<int>(shardBytes);

  // Pass 1: syndromes. Sources are the present data shards, then the chosen parity shards; row
  // r weighs the data by c(p_r, i) and its own parity shard by 1.
  const int present = k - e;
  s.sources.clear();
  for (int i = 0; i < k; ++i) {
    if (data[i] != nullptr) s.sources.push_back(const_cast<unsigned char*>(data[i]));
  }
  for (int j : s.parityRows) s.sources.push_back(const_cast<unsigned char*>(parity[j]));
  s.coefficients.assign(static_cast<size_t>(e) * k, 0);
  for (int r = 0; r < e; ++r) {
    unsigned char* row = s.coefficients.data() + static_cast<size_t>(r) * k;
    int column = 0;
    for (int i = 0; i < k; ++i) {
      if (data[i] != nullptr) row[column++] = cauchy(k, s.parityRows[r], i);
    }
    row[present + r] = 1;
  }
  s.syndromes.resize(static_cast<size_t>(e) * shardBytes);
  s.outputs.clear();
  for (int r = 0; r < e; ++r) s.outputs.push_back(s.syndromes.data() + r * shardBytes);
  s.tables.resize(kTableBytesPerCoefficient * static_cast<size_t>(e) * k);
  ec_init_tables(k, e, s.coefficients.data(), s.tables.data());
  ec_encode_data(len, k, e, s.tables.data(), s.sources.data(), s.outputs.data());

  // Pass 2: missing shard x_c = row c of the inverse applied to the syndromes.
  s.sources.assign(s.outputs.begin(), s.outputs.end());
  s.outputs.assign(missingOut, missingOut + e);
  ec_init_tables(e, e, s.subInverse.data(), s.tables.data());
  ec_encode_data(len, e, e, s.tables.data(), s.sources.data(), s.outputs.data());
  return true;
}

}  // namespace quendix::net
