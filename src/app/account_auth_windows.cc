/*
 * Shows the account sign-in in a window and hands its result to a shared slot. Opening and closing
 * post their window work to the main thread and block until it has run. The sign-in ends in the
 * navigation hook, which completes the slot with the callback address, or in
 * account_auth_window_closing, which completes it as cancelled; the slot's closing flag tells the
 * hook's own close from the user's.
 */
#include "app/account_auth_windows.h"

#include <future>
#include <string>

namespace kelvo {
namespace {

// The window's label, made where it is used (no text object of static duration).
std::string auth_label() { return std::string(cloud::kAccountAuthWindowLabel); }

class ProgramAuthWindows final : public cloud::AccountAuthWindows {
 public:
  ProgramAuthWindows(desktop::DesktopApp& app, std::shared_ptr<cloud::AccountAuthSlot> slot)
      : app_(app), slot_(std::move(slot)) {}

  Status open(const std::string& url, const std::string& callback_scheme) override {
    // Shared with the task, so the promise stays alive until set_value has finished, even if the
    // waiting thread returns first.
    auto built = std::make_shared<std::promise<Status>>();
    auto outcome = built->get_future();
    app_.run_on_main([this, url, callback_scheme, built] {
      desktop::DesktopApp& app = app_;
      std::weak_ptr<cloud::AccountAuthSlot> weak = slot_;
      // Set before create_window, so it is in place when the first address loads. It can outlast
      // this call, so it holds the slot weakly and does not capture this.
      app.set_navigation_hook(auth_label(), [&app, weak, callback_scheme](std::string_view uri) {
        if (!cloud::url_has_scheme(uri, callback_scheme)) return true;
        auto slot = weak.lock();
        if (!slot) return false;
        // The callback is the result; it is never loaded.
        slot->complete(std::string(uri));
        if (app.has_window(auth_label())) {
          // Raised before the close is posted and lowered after it, so a closing event in between
          // leaves the slot alone.
          slot->closing.store(true);
          app.run_on_main([&app, weak] {
            app.close(auth_label());
            if (auto s = weak.lock()) s->closing.store(false);
          });
        }
        return false;
      });
      desktop::WindowConfig window;
      window.label = auth_label();
      window.page = url;
      window.title = "KELVO";
      window.width = 480;
      window.height = 740;
      window.command_channel = false;
      // In a window process of its own, as the main window: kelvon makes no web context.
      window.own_process = true;
      // Every address the sign-in may end at (cloud::url_has_scheme decides which is its).
      window.handed_back_schemes = {"kelvo", "kelvo-mas"};
      app.create_window(std::move(window));
      built->set_value(app.has_window(auth_label()) ? Status{} : Status(failure("window_not_created")));
    });
    return outcome.get();
  }

  void close() override {
    auto done = std::make_shared<std::promise<void>>();
    auto closed = done->get_future();
    app_.run_on_main([this, done] {
      if (app_.has_window(auth_label())) app_.close(auth_label());
      done->set_value();
    });
    closed.wait();
  }

 private:
  desktop::DesktopApp& app_;
  std::shared_ptr<cloud::AccountAuthSlot> slot_;
};

}  // namespace

void provide_account_auth_windows(Services& services, desktop::DesktopApp& app) {
  auto slot = std::make_shared<cloud::AccountAuthSlot>();
  services.provide<cloud::AccountAuthSlot>(slot);
  // The window maker shares the slot registered above, so the closing handler, which finds it
  // through the services, completes the same one as the hook.
  services.provide<cloud::AccountAuthWindows>(std::make_shared<ProgramAuthWindows>(app, slot));
  services.provide<cloud::AccountServiceProbe>(cloud::network_account_service_probe());
}

void account_auth_window_closing(Services* services) {
  if (services == nullptr) return;
  auto* slot = services->find<cloud::AccountAuthSlot>();
  if (slot != nullptr && !slot->closing.load()) slot->complete(failure("user_cancelled"));
}

}  // namespace kelvo
