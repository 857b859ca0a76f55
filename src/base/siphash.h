// SipHash-1-3: the fixed 64-bit hash that maps names to lock stripes and item ids.
//
// One compression round per 8-byte word and three finalisation rounds, the 128-bit
// key given as two 64-bit halves (k0 from key bytes 0..7, k1 from bytes 8..15, both
// little-endian), words read little-endian. The output never changes between runs or
// builds, so it may be stored or compared across processes.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kelvo::history {

// SipHash-1-3 of `bytes` under the key (k0, k1). Never fails.
uint64_t siphash13(std::string_view bytes, uint64_t k0 = 0, uint64_t k1 = 0);

// SipHash-1-3 under the all-zero key of the texts in order, each followed by the byte
// 0xFF: {"a", "b"} hashes the bytes 'a' FF 'b' FF. Never fails.
uint64_t siphash13_texts(std::initializer_list<std::string_view> texts);

}  // namespace kelvo::history
