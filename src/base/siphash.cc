/*
 * Hashes bytes by mixing 8-byte words into a four-word state seeded from the key, then folding the
 * state into 64 bits. siphash13_texts joins its texts into one buffer and hashes that. Changing
 * any constant, rotation or step order changes values that may already be stored.
 */
#include "base/siphash.h"

#include <cstring>
#include <string>

namespace kelvo::history {
namespace {

constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
  }

  void compress(uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

uint64_t load_le(const unsigned char* p, size_t n) {
  uint64_t word = 0;
  for (size_t i = 0; i < n; ++i) word |= uint64_t(p[i]) << (8 * i);
  return word;
}

// A whole little-endian word: one load where the machine is little-endian.
uint64_t load_word_le(const unsigned char* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  uint64_t word;
  // memcpy because p may be unaligned.
  std::memcpy(&word, p, sizeof word);
  return word;
#else
  return load_le(p, 8);
#endif
}

}  // namespace

uint64_t siphash13(std::string_view bytes, uint64_t k0, uint64_t k1) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t full = n - n % 8;
  for (size_t i = 0; i < full; i += 8) s.compress(load_word_le(p + i));
  // The last word holds the 0 to 7 leftover bytes, with the length modulo 256 in its top byte:
  // "abc" gives 0x0300000000636261. It is compressed even when no bytes are left over.
  s.compress(load_le(p + full, n - full) | (uint64_t(n & 0xFF) << 56));
  s.v2 ^= 0xFF;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13_texts(std::initializer_list<std::string_view> texts) {
  std::string bytes;
  for (std::string_view text : texts) {
    bytes.append(text);
    // The end marker keeps {"ab", "c"} and {"a", "bc"} apart.
    bytes.push_back('\xFF');
  }
  return siphash13(bytes);
}

}  // namespace kelvo::history
