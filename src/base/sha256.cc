/*
 * Computes SHA-256 either in one call or piece by piece through a context the Sha256 object owns;
 * both ways end in digest_hex.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace kelvo {

std::string digest_hex(const std::array<uint8_t, 32>& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // The high half of the byte comes first: 0x3f gives "3f".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest_hex(digest);
}

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }

// Defined here because unique_ptr can delete Ctx only where the type is complete.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::final_hex() {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_->md, digest.data(), &length);
  // A finalised context takes no more data until it is initialised again, so this readies it for
  // the next update.
  EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr);
  return digest_hex(digest);
}

}  // namespace kelvo
