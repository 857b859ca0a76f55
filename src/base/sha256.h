// SHA-256 through OpenSSL's EVP interface (which uses the processor's SHA
// instructions), as 64 lower-case hexadecimal characters: the address of a chunk.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kelvo {

// SHA-256 of `bytes` as 64 lower-case hex characters.
std::string sha256_hex(std::string_view bytes);

// An incremental SHA-256, for content that arrives in pieces (streaming compares).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  // The digest of everything given so far as 64 lower-case hex characters; the hasher
  // starts over afterwards.
  std::string final_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// 32 digest bytes as 64 lower-case hex characters.
std::string digest_hex(const std::array<uint8_t, 32>& digest);

}  // namespace kelvo
