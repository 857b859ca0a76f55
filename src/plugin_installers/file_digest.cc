/*
 * Computes SHA-256 digests through OpenSSL's EVP interface. The stream class owns one digest
 * context from construction to destruction and takes bytes in pieces; the file function feeds it
 * 64 KiB at a time and asks for the hexadecimal text at the end.
 */
#include "plugin_installers/file_digest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace kelvo::plugin_installers {

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::update(const void* data, size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size);
}

std::string Sha256Stream::finish_hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xa7 gives index 10, "a", then index 7, "7".
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::optional<std::string> file_sha256_hex(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // turns it away.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st{};
  // Checked on the open descriptor and not the path, so the file judged is the file read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  Sha256Stream digest;
  char buffer[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      digest.update(buffer, size_t(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    // A read error gives none, not the digest of the part read so far.
    return std::nullopt;
  }
  return digest.finish_hex();
}

}  // namespace kelvo::plugin_installers
