/*
 * Turns the feed's release document into a FeedRelease for one platform and orders semantic
 * versions. read_feed_release drives the parsing: it has parse_semantic_version accept the version
 * and feed_date_text rewrite the date, and any refusal there fails the whole document.
 * compare_versions works on versions already parsed and relies on the parser having refused
 * leading zeros. The functions share no state, so they can be called in any order; the
 * architecture and installed version are fixed when the program is compiled.
 */
#include "app_updates/update_feed.h"

#include <charconv>

#include "base/json.h"

#ifndef KELVO_VERSION
// Used only when the build defines no version; installed_version_text then returns this text.
#define KELVO_VERSION "0.0.0"
#endif

namespace kelvo::app_updates {

namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Refuses "01" but takes "0". A number too large for 64 bits makes from_chars report an error, so
// it is refused rather than wrapped.
std::optional<uint64_t> version_number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty; numeric ones without leading
// zeros when `numeric_rule`.
std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    // find gives npos after the last dot; min turns that into the end of the text, which also ends
    // the loop below. For "rc." the second round starts at the end, finds an empty identifier and
    // refuses the text.
    const size_t dot = std::min(s.find('.', at), s.size());
    std::string_view id = s.substr(at, dot - at);
    if (id.empty()) return std::nullopt;
    for (char c : id) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
      if (!ok) return std::nullopt;
    }
    if (numeric_rule && is_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
    out.emplace_back(id);
    if (dot == s.size()) break;
    at = dot + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

int compare_identifier(const std::string& a, const std::string& b) {
  const bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // Without leading zeros, the longer number is the larger: "9" is below "10" by length alone.
    // Equal lengths compare correctly as text, so nothing is converted and numbers of any length
    // work.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers sort below alphanumeric ones
  const int c = a.compare(b);
  return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Needs digits only, and few of them: there is no overflow check. Callers pass two or four digits
// already tested by at_digits.
int digits_value(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table; the caller tests the month first.
int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

std::string SemanticVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + join(pre_release);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

// Cuts the text from the right-hand parts inward. The build goes first because it may hold
// hyphens, as in "1.2.3+a-b"; the pre-release then starts at the first hyphen left, so
// "1.2.3-x-y.1" gives "x-y" and "1". Only then are the dots of the core searched.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  const size_t plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = identifiers(text.substr(plus + 1), false);
    if (!build) return std::nullopt;
    v.build = std::move(*build);
    text = text.substr(0, plus);
  }
  const size_t dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto pre = identifiers(text.substr(dash + 1), true);
    if (!pre) return std::nullopt;
    v.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  auto major = version_number(text.substr(0, d1));
  auto minor = version_number(text.substr(d1 + 1, d2 - d1 - 1));
  auto patch = version_number(text.substr(d2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A release ranks above its own pre-releases: 1.0.0-rc.1 is below 1.0.0.
  if (a.pre_release.empty() != b.pre_release.empty()) return a.pre_release.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
    if (int c = compare_identifier(a.pre_release[i], b.pre_release[i])) return c;
  }
  // When all shared identifiers are equal, the longer list wins: rc is below rc.1.
  if (a.pre_release.size() != b.pre_release.size()) return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
  return 0;
}

// Checks fixed positions up to the seconds, then reads a fraction and an offset of varying length.
// The minimum of 20 is 19 characters plus "Z", which keeps the fixed indexes in range.
// "2025-01-15T09:30:00.250Z" becomes "2025-01-15 9:30:00.25 +00:00:00".
std::optional<std::string> feed_date_text(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|+HH:MM|-HH:MM)
  if (t.size() < 20) return std::nullopt;
  auto at_digits = [&](size_t from, size_t n) { return from + n <= t.size() && is_digits(t.substr(from, n)); };
  if (!at_digits(0, 4) || t[4] != '-' || !at_digits(5, 2) || t[7] != '-' || !at_digits(8, 2)) return std::nullopt;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (!at_digits(11, 2) || t[13] != ':' || !at_digits(14, 2) || t[16] != ':' || !at_digits(17, 2)) return std::nullopt;
  const int year = digits_value(t.substr(0, 4)), month = digits_value(t.substr(5, 2)), day = digits_value(t.substr(8, 2));
  const int hour = digits_value(t.substr(11, 2)), minute = digits_value(t.substr(14, 2)),
            second = digits_value(t.substr(17, 2));
  // The month's range must be tested before days_in_month is called; the short-circuit ensures it.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // A leap second, written as 60, is refused.
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  size_t at = 19;
  std::string fraction;
  if (at < t.size() && t[at] == '.') {
    size_t end = at + 1;
    while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
    // A dot needs one to nine digits after it.
    if (end == at + 1 || end - at - 1 > 9) return std::nullopt;
    fraction = std::string(t.substr(at + 1, end - at - 1));
    at = end;
  }
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // A fraction of zeros only, or none, is shown as "0".
  if (fraction.empty()) fraction = "0";
  std::string offset;
  // The offset must end the text; anything after it leads to the refusal below.
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z') && at + 1 == t.size()) {
    offset = "+00:00:00";
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && at_digits(at + 1, 2) &&
             t[at + 3] == ':' && at_digits(at + 4, 2)) {
    const int oh = digits_value(t.substr(at + 1, 2)), om = digits_value(t.substr(at + 4, 2));
    if (oh > 23 || om > 59) return std::nullopt;
    offset = std::string(1, t[at]) + two(oh) + ":" + two(om) + ":00";
  } else {
    return std::nullopt;
  }
  return std::string(t.substr(0, 10)) + " " + std::to_string(hour) + ":" + two(minute) + ":" + two(second) + "." +
         fraction + " " + offset;
}

Result<FeedRelease> read_feed_release(std::string_view document, std::string_view platform_key) {
  // With exceptions off, malformed JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(document, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return failure("update_release_invalid");
  // Gives none both for a missing key and for a value that is not a string. A numeric "notes" or
  // "pub_date" therefore counts as absent, while a numeric "version" fails the document.
  auto text_of = [&](const char* key) -> std::optional<std::string> {
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  FeedRelease release;
  auto version = text_of("version");
  if (!version) return failure("update_release_invalid");
  // A leading "v" is a common way of writing a release tag.
  std::string_view v = *version;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (!parse_semantic_version(v)) return failure("update_release_invalid");
  // Stored without the leading "v": "v1.2.3" is kept as "1.2.3".
  release.version = std::string(v);
  release.notes = text_of("notes");
  if (auto date = text_of("pub_date")) {
    release.date = feed_date_text(*date);
    if (!release.date) return failure("update_release_invalid");
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) return failure("update_release_invalid");
  auto entry = platforms->find(std::string(platform_key));
  // An entry that is not an object counts as no offer for the platform, whereas an entry lacking a
  // text url or signature makes the document invalid.
  if (entry == platforms->end() || !entry->is_object()) return failure("update_platform_missing");
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return failure("update_release_invalid");
  release.package_url = url->get<std::string>();
  release.signature = signature->get<std::string>();
  return release;
}

// Chosen by the compiler's target macros, not by asking the running system. Other targets give
// "unknown", and so the platform key "debian-unknown".
std::string debian_architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__arm__)
  return "armhf";
#elif defined(__i386__)
  return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64el";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

std::string debian_platform_key() { return "debian-" + debian_architecture(); }

std::string installed_version_text() { return KELVO_VERSION; }

}  // namespace kelvo::app_updates
