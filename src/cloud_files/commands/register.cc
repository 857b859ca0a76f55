/*
 * Builds a plain text report on the item store's folder and registers it, with a test command, in
 * the command table. The report relies on lstat and a directory listing alone, and errors shorten
 * it or show up as default values instead of failing the command.
 */
#include "cloud_files/commands/register.h"

#include <sys/stat.h>

#include <system_error>

#include "base/utf8.h"
#include "core/app_state.h"
#include "core/command_binding.h"

namespace kelvo {

namespace cloud_files {

std::string file_provider_items_diagnostic(const AppState& state) {
  const std::filesystem::path items = state.root / "Metadata" / "Items";
  struct stat st {};
  // True for whatever has this name, even a plain file or a dangling link, so "true" with no entry
  // lines is possible.
  const bool exists = ::lstat(items.c_str(), &st) == 0;
  std::string out = "store_root=" + utf8_lossy(state.root.string());
  out += "\nitems_dir=" + utf8_lossy(items.string());
  out += std::string("\nitems_dir_exists=") + (exists ? "true" : "false");
  std::error_code ec;
  std::filesystem::directory_iterator it(items, ec);
  size_t listed = 0;
  // A folder that can't be opened sets ec and skips the loop; an error midway ends it and keeps
  // the lines gathered so far.
  for (; !ec && it != std::filesystem::directory_iterator() && listed < kDiagnosticMaxEntries; it.increment(ec)) {
    const std::filesystem::path& p = it->path();
    const std::string name = p.filename().string();
    struct stat entry {};
    // An entry removed since it was listed shows size=0 and is_file=false.
    const bool known = ::lstat(p.c_str(), &entry) == 0;
    out += "\n  ";
    out += is_valid_utf8(name) ? name : std::string("?");
    out += " size=" + std::to_string(known ? static_cast<uint64_t>(entry.st_size) : 0);
    out += std::string(" is_file=") + (known && S_ISREG(entry.st_mode) ? "true" : "false");
    ++listed;
  }
  return out;
}

}  // namespace cloud_files

namespace {

std::string get_file_provider_items_diagnostic(AppState& state) {
  return cloud_files::file_provider_items_diagnostic(state);
}

// Both limits count bytes after trimming, not characters.
constexpr size_t kDomainIdMaxBytes = 8192;
constexpr size_t kDisplayNameMaxBytes = 1024;

// File provider domains exist on another platform only: the arguments are judged,
// then "macos_only"; nothing is stored.
Status test_add_file_provider_domain(std::string domain_id, std::string display_name) {
  const std::string_view id = trim_unicode_whitespace(domain_id);
  if (id.empty() || id.size() > kDomainIdMaxBytes) return failure("invalid_input");
  std::string_view name = trim_unicode_whitespace(display_name);
  // A blank name takes the id, which must then fit the shorter limit too: a 2000-byte id passes
  // its own check but fails as a name.
  if (name.empty()) name = id;
  if (name.size() > kDisplayNameMaxBytes) return failure("invalid_input");
  return failure("macos_only");
}

}  // namespace

void register_cloud_files_commands(CommandTable& table) {
  table.add("get_file_provider_items_diagnostic", bind_command<&get_file_provider_items_diagnostic>());
  // The argument names stand in the order of the function's parameters; keep the two in step.
  table.add("test_add_file_provider_domain",
            bind_command<&test_add_file_provider_domain>({"domainId", "displayName"}));
}

}  // namespace kelvo
