// Preferences section of the Kelvo account (src/account, above the settings layer):
// what the interface shows of the signed-in account. The account feature owns these
// settings. Its keys stand at the top level of the file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/record_kit/fields.h"

namespace kelvo {

struct AccountPreferences {
  // The account's e-mail address as last shown; cleared on sign-out.
  std::optional<std::string> display_email_cache;

  bool operator==(const AccountPreferences&) const = default;
};

}  // namespace kelvo

namespace kelvo::kit {

template <>
struct RecordSpec<AccountPreferences> {
  using R = AccountPreferences;
  static constexpr std::string_view name = "AccountPreferences";
  static constexpr auto fields = std::tuple{
      field("kelvoAccountDisplayEmailCache", &R::display_email_cache),
  };
};

}  // namespace kelvo::kit
