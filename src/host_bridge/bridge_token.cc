/*
 * Takes the bridge's secret from the discovery file or makes a new one, and decides whether a
 * request presents it. At a start, choose_bridge_token reads the file, looks for a token in its
 * text and falls back to random bytes as soon as either step yields nothing. For a request,
 * bridge_token_accepted picks one candidate, the route's own or the one bearer_token finds, and
 * compares it with the token its caller passes in. Nothing is stored here between calls.
 */
#include "host_bridge/bridge_token.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/unique_fd.h"
#include "base/utf8.h"

namespace kelvo {

namespace {

constexpr std::string_view kUrlSafeAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string url_safe_base64(const unsigned char* bytes, size_t n) {
  std::string out;
  // Rounds the unpadded length up: 24 bytes need (96 + 2) / 3 = 32 characters, one byte needs 2
  // and two bytes need 3.
  out.reserve((n * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out.push_back(kUrlSafeAlphabet[(v >> s) & 63]);
  }
  // One leftover byte has 8 bits, so it takes two characters, the second filled up with four zero
  // bits; two leftover bytes take three characters.
  if (n - i == 1) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    out.push_back(kUrlSafeAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlSafeAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    out.push_back(kUrlSafeAlphabet[(v >> 18) & 63]);
    out.push_back(kUrlSafeAlphabet[(v >> 12) & 63]);
    out.push_back(kUrlSafeAlphabet[(v >> 6) & 63]);
  }
  return out;
}

// The file's text when it is this user's private regular file within the cap.
std::optional<std::string> read_private_discovery_file(const std::filesystem::path& file) {
  // O_NOFOLLOW refuses a link as the last path component, and O_NONBLOCK keeps the open from
  // hanging on a FIFO without a writer. The checks below go through the descriptor, so the file
  // tested is the file read.
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // The mask covers the group and other bits: mode 0600 passes, while 0640 leaves 040 and is
  // refused.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > kDiscoveryFileReadCap) return std::nullopt;
  std::string text;
  // The buffer has one byte more than the cap, so a file that grew after fstat shows as too long
  // instead of being silently cut.
  text.resize(kDiscoveryFileReadCap + 1);
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kDiscoveryFileReadCap) return std::nullopt;  // grew meanwhile
  text.resize(got);
  return text;
}

bool is_header_byte(unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }

}  // namespace

std::string new_bridge_token() {
  std::array<unsigned char, 24> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    // The generator refusing is a broken system; no token is better than a weak one.
    std::abort();
  }
  std::string token = url_safe_base64(bytes.data(), bytes.size());
  // A plain memset of an array about to go out of scope may be optimized away; this call is not.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return token;
}

std::optional<std::string> kept_bridge_token(std::string_view discovery_text) {
  if (!is_valid_utf8(discovery_text)) return std::nullopt;
  // A syntax error gives a discarded value here instead of an exception, and is_object turns it
  // down together with arrays and plain values.
  nlohmann::json doc = nlohmann::json::parse(discovery_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  auto it = doc.find("token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  std::string token = truncate_utf8_to(it->get_ref<const std::string&>(), kKeptTokenMaxBytes);
  if (trim_unicode_whitespace(token).empty()) return std::nullopt;
  return token;
}

std::string choose_bridge_token(const std::filesystem::path& discovery_file) {
  if (std::optional<std::string> text = read_private_discovery_file(discovery_file)) {
    if (std::optional<std::string> kept = kept_bridge_token(*text)) return std::move(*kept);
  }
  return new_bridge_token();
}

std::optional<std::string> bearer_token(std::optional<std::string_view> authorization) {
  if (!authorization || authorization->empty()) return std::nullopt;
  // The whole value is checked before any trimming, so white space outside ASCII is refused rather
  // than trimmed off.
  for (char c : *authorization) {
    if (!is_header_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization->starts_with(kScheme)) return std::nullopt;
  std::string_view rest = trim_unicode_whitespace(authorization->substr(kScheme.size()));
  if (rest.empty() || rest.size() > kPresentedTokenMaxBytes) return std::nullopt;
  return std::string(rest);
}

bool bridge_token_accepted(std::string_view bridge_token, const std::optional<std::string>& own,
                           std::optional<std::string_view> authorization) {
  std::optional<std::string> candidate = own ? own : bearer_token(authorization);
  if (!candidate) return false;
  if (bridge_token.size() > kPresentedTokenMaxBytes || candidate->size() > kPresentedTokenMaxBytes) return false;
  std::string_view trimmed = trim_unicode_whitespace(*candidate);
  // CRYPTO_memcmp reads the same number of bytes from both sides, so the lengths must agree first.
  // As the trimmed candidate is not empty, an empty bridge token matches nothing.
  if (trimmed.empty() || trimmed.size() != bridge_token.size()) return false;
  return CRYPTO_memcmp(trimmed.data(), bridge_token.data(), bridge_token.size()) == 0;
}

}  // namespace kelvo
