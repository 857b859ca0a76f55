/*
 * Turns mountinfo text into a list of entries and answers which entry holds a path.
 * parse_mountinfo cuts the text into lines, parse_line builds an entry from each non-blank one,
 * and a single rejected line discards the whole result. The list keeps the order of the text,
 * which mount_of relies on to settle ties. Paths are unescaped only after the line has been split,
 * so an escaped space cannot break a field apart.
 */
#include "os/volumes/mount_table.h"

#include <charconv>
#include <cstddef>

namespace kelvo {

namespace {

constexpr std::size_t kMaxTextBytes = 16u * 1024 * 1024;
constexpr std::size_t kMaxLines = 100000;

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

template <class N>
bool parse_number(std::string_view text, N& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // from_chars stops at the first character it cannot use, so the end check refuses "12x"; a value
  // too large for N is refused through ec.
  return ec == std::errc() && end == text.data() + text.size();
}

bool parse_device(std::string_view text, unsigned& major, unsigned& minor) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  return parse_number(text.substr(0, colon), major) && parse_number(text.substr(colon + 1), minor);
}

std::optional<MountEntry> parse_line(std::string_view line) {
  const std::vector<std::string_view> f = split_fields(line);
  // Six fixed fields, the separator, then file-system type and source.
  if (f.size() < 9) return std::nullopt;
  MountEntry e;
  if (!parse_number(f[0], e.mount_id) || !parse_number(f[1], e.parent_id)) return std::nullopt;
  if (!parse_device(f[2], e.major, e.minor)) return std::nullopt;
  e.root = decode_mountinfo_escapes(f[3]);
  e.mount_point = decode_mountinfo_escapes(f[4]);
  if (e.mount_point.empty() || e.mount_point.front() != '/') return std::nullopt;
  e.options = std::string(f[5]);
  // Fields 0 to 5 are fixed, so the search starts at 6: with one optional field, "-" is field 7,
  // the type field 8 and the source field 9.
  std::size_t sep = 6;
  while (sep < f.size() && f[sep] != "-") ++sep;  // optional fields: "shared:1", "master:2", ...
  // The nine-field minimum alone does not ensure a type and a source after the separator once
  // optional fields are present.
  if (sep + 2 >= f.size()) return std::nullopt;
  e.fstype = decode_mountinfo_escapes(f[sep + 1]);
  e.source = decode_mountinfo_escapes(f[sep + 2]);
  if (sep + 3 < f.size()) e.super_options = std::string(f[sep + 3]);
  return e;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string decode_mountinfo_escapes(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && is_octal(field[i + 1]) &&
        is_octal(field[i + 2]) && is_octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      // Three octal digits reach 511, so "\777" does not fit a byte and stays as text, while
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      if (value <= 0xff) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

bool path_lies_within(std::string_view path, std::string_view mount_point) {
  if (path.empty() || path.front() != '/') return false;
  while (mount_point.size() > 1 && mount_point.back() == '/') mount_point.remove_suffix(1);
  // The root needs its own case: in "/home" the character after the prefix "/" is "h", which the
  // boundary test below would refuse.
  if (mount_point == "/") return true;
  if (path.substr(0, mount_point.size()) != mount_point) return false;
  return path.size() == mount_point.size() || path[mount_point.size()] == '/';
}

std::optional<MountEntry> MountTable::mount_of(std::string_view canonical_path) const {
  const MountEntry* best = nullptr;
  for (const MountEntry& e : entries_) {
    if (!path_lies_within(canonical_path, e.mount_point)) continue;
    // With > instead of >=, the earliest of several mounts on one point would win, although a
    // later one covers it.
    if (!best || e.mount_point.size() >= best->mount_point.size()) best = &e;
  }
  if (!best) return std::nullopt;
  return *best;
}

Result<MountTable> parse_mountinfo(std::string_view text) {
  if (text.size() > kMaxTextBytes) return failure("file_too_large");
  std::vector<MountEntry> entries;
  std::size_t lines = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Blank lines count towards the limit too, since they are skipped only after this.
    if (++lines > kMaxLines) return failure("file_too_large");
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    std::optional<MountEntry> entry = parse_line(line);
    if (!entry) return failure("invalid_data");
    entries.push_back(std::move(*entry));
  }
  return MountTable(std::move(entries));
}

}  // namespace kelvo
