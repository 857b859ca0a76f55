// What an update is, as the interface receives it, and the rules the update check reads
// the feed's release document and the local test feed by: semantic versions, the
// publication date's text, the platform key of this program's Debian package.
// Pure functions; nothing here touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"
#include "base/result.h"

namespace kelvo::app_updates {

// An offered update: version, release notes and publication date (null when the
// release has none); storeUrl is written only when set, which no check does.
struct DesktopAppUpdateInfo {
  std::string version;
  std::optional<std::string> body;
  std::optional<std::string> date;
  std::optional<std::string> store_url;
};

// The local test feed's latest.json: an object (or an array of the three values in
// this order); each key once, nothing but white space after it.
struct LocalLatestJson {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
};

// A semantic version: major.minor.patch, an optional pre-release ("-" and
// dot-separated identifiers) and build ("+" ...), as semver.org 2.0 writes them.
struct SemanticVersion {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The text form: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
  std::string text() const;
};

// Reads `text` as a semantic version; none for anything else (leading zeros in a
// number, empty identifiers, characters outside [0-9A-Za-z-]).
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive as `a` is lower, equal or
// higher than `b` (the build part is ignored).
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// An RFC 3339 date-time ("2025-01-15T09:30:00+09:00", "...:00.250Z") written as the
// interface shows it: "2025-01-15 9:30:00.0 +09:00:00" (the offset kept, the hour
// without a leading zero, the fraction as short as shows it exactly, at least one
// digit). None when `text` is not such a date-time.
std::optional<std::string> feed_date_text(std::string_view text);

// One release of the feed for this platform.
struct FeedRelease {
  std::string version;                // the offered version, as the feed writes it
  std::optional<std::string> notes;
  std::optional<std::string> date;    // already in the interface's form
  std::string package_url;
  std::string signature;              // base64 of a minisign signature file
};

// Reads the feed's release document (keys "version", "notes", "pub_date", "platforms"
// with an object of {"url", "signature"} per platform key) for `platform_key`. Errors:
// "update_release_invalid" for a document that does not read (the version not
// semantic, a date that is not RFC 3339), "update_platform_missing" when the release
// offers nothing for the platform.
Result<FeedRelease> read_feed_release(std::string_view document, std::string_view platform_key);

// "debian-" followed by the Debian architecture this program was built for ("amd64",
// "arm64", "armhf", "i386", "riscv64", "ppc64el", "s390x").
std::string debian_platform_key();

// The Debian architecture alone ("amd64", ...).
std::string debian_architecture();

// The installed program's version ("0.1.0"), a setting of the build.
std::string installed_version_text();

}  // namespace kelvo::app_updates

namespace kelvo::kit {

template <>
struct RecordSpec<app_updates::DesktopAppUpdateInfo> {
  using R = app_updates::DesktopAppUpdateInfo;
  static constexpr std::string_view name = "DesktopAppUpdateInfo";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("body", &R::body),
      field("date", &R::date),
      field("storeUrl", &R::store_url).when_present(),
  };
};

template <>
struct RecordSpec<app_updates::LocalLatestJson> {
  using R = app_updates::LocalLatestJson;
  static constexpr std::string_view name = "LocalLatestJson";
  static constexpr auto fields = std::tuple{
      field("version", &R::version).required(),
      field("notes", &R::notes).optional(),
      field("pub_date", &R::pub_date).optional(),
  };
};

}  // namespace kelvo::kit
