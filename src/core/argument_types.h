// Checked argument types: what a command body receives instead of raw text.
//
// The binding (command_binding.h) decodes the sent value as the type's `Raw` text and
// then builds the checked value with `from_arg`, once, before the body runs; a body
// that takes a DriveId never trims or measures it again. A failed check rejects the
// call with the type's code ("invalid_input", "invalid_path").
//
//   Result<Drive> update_drive(AppState& s, DriveId id, NewDrive patch);
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace kelvo {

inline constexpr size_t kMaxIdBytes = 8192;
inline constexpr size_t kMaxPathBytes = 262144;

// A checked text argument: `Rule::check` turns the sent text into the value or a code.
template <class Rule>
class CheckedText {
 public:
  using Raw = std::string;

  static Result<CheckedText> from_arg(std::string_view text) {
    auto checked = Rule::check(text);
    if (!checked.ok()) return std::move(checked).take_failure();
    return CheckedText(std::move(checked).value());
  }

  const std::string& str() const { return value_; }
  operator const std::string&() const { return value_; }
  bool operator==(const CheckedText&) const = default;

 private:
  explicit CheckedText(std::string value) : value_(std::move(value)) {}
  std::string value_;
};

// An id of a drive or project: trimmed of Unicode white space, not empty, at most
// 8192 bytes, without NUL or another control character (has_control_character);
// otherwise "invalid_input".
struct RegistryIdRule {
  static Result<std::string> check(std::string_view text);
};
using DriveId = CheckedText<RegistryIdRule>;
using ProjectId = CheckedText<RegistryIdRule>;

// An id of a history item (version, branch, document): the registry rule, and it must
// not begin with "path:" (such ids name files, not items); otherwise "invalid_input".
struct HistoryItemIdRule {
  static Result<std::string> check(std::string_view text);
};
using HistoryItemId = CheckedText<HistoryItemIdRule>;

// A path inside a drive as the pages send it: trimmed, at most 262144 bytes
// ("invalid_input"), without NUL or another control character ("invalid_path", the
// code of relative_path_is_safe); the empty text is the drive's own folder. Whether
// it may be joined onto a folder is decided where it is joined (relative_path.h).
struct DriveRelPathRule {
  static Result<std::string> check(std::string_view text);
};
using RelPath = CheckedText<DriveRelPathRule>;

// A path of a file as the pages send it: trimmed, not empty, at most 262144 bytes,
// without NUL or another control character; otherwise "invalid_path".
struct FilePathRule {
  static Result<std::string> check(std::string_view text);
};
using FilePathArg = CheckedText<FilePathRule>;

}  // namespace kelvo
