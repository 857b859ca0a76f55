// The account hub's sign-in window: a small window of the program's own on a hub
// address, with no command channel, that ends at the hub's redirect to a link of the
// program's schemes. That callback is never loaded: the window closes and the link
// is the open call's result. Closing the window by hand gives "user_cancelled"; so
// does a newer open call to the one it replaces.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "core/app_state.h"

namespace kelvo::cloud {

inline constexpr std::string_view kAccountAuthWindowLabel = "account-auth";
inline constexpr size_t kMaxAuthWindowUrlBytes = 16384;
inline constexpr size_t kMaxCallbackSchemeBytes = 32;

// The host (port kept, ASCII lower-cased, trailing "." removed) of a trimmed address
// that starts with "https://" or "http://" (as written); none otherwise.
std::optional<std::string> http_url_host(std::string_view url);

// The address the window may open: 1 to 16384 bytes after trimming; https:// to the
// hub's own host (port included), or http:// to 127.0.0.1 or localhost (any port);
// with the pair authSession=1 added to its query unless it is there already.
// "invalid_input" for anything else.
Result<std::string> account_hub_auth_url_check(std::string_view url);

// Whether a navigation to `url` is the sign-in's callback: with the scheme
// "kelvo-mas" a "kelvo-mas://" address, with any other scheme a "kelvo://" or
// "kelvo-mas://" one (letter case ignored).
bool url_has_scheme(std::string_view url, std::string_view callback_scheme);

// The one pending sign-in of the process: the open call waits on it, the first
// completion (callback, manual close, a newer open call, a failure) ends that wait.
class AccountAuthSlot {
 public:
  // Puts the new call's wait in the slot; an earlier one still waiting gets
  // "user_cancelled".
  std::future<Result<std::string>> begin();
  // Ends the waiting call with `result`; nothing when none waits.
  void complete(Result<std::string> result);
  // True while the program closes the window itself (its closing is no cancel).
  std::atomic<bool> closing{false};

 private:
  std::mutex mutex_;
  std::optional<std::promise<Result<std::string>>> waiting_;
};

// What the desktop program gives the command: the window built on the main thread
// (its navigation hook completes the slot), and closing it.
class AccountAuthWindows {
 public:
  virtual ~AccountAuthWindows() = default;
  // Builds the window on `url`; the framework's error when it cannot.
  virtual Status open(const std::string& url, const std::string& callback_scheme) = 0;
  // Closes the window when it is open.
  virtual void close() = 0;
};

// Whether the account service answers at an address at all, asked before the sign-in
// window opens: a window on an address nobody answers would show the web engine's own
// error page, in English, which the user cannot close by Escape.
class AccountServiceProbe {
 public:
  virtual ~AccountServiceProbe() = default;
  // True when something answered `url` (any HTTP status).
  virtual bool answers(const std::string& url) = 0;
};

// The probe over the network: a GET of the address (5 s to connect, 10 s in all, the
// first 4 KiB of its answer) that gets any answer.
std::shared_ptr<AccountServiceProbe> network_account_service_probe();

// The command: checks the address and the scheme (1 to 32 bytes trimmed), asks the
// services' AccountServiceProbe (when there is one) whether the address answers
// ("account_service_unreachable" when not: no window opens), replaces any open
// sign-in window and waits for its outcome: the callback link, or "user_cancelled";
// "invalid_input" for a bad argument; "unsupported" without windows.
Result<std::string> open_account_hub_auth_window(AppState& state, const std::string& url,
                                                 const std::string& callback_scheme);

}  // namespace kelvo::cloud
