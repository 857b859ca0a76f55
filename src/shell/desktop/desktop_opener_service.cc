#include "shell/desktop/desktop_opener_service.h"

#include <gio/gio.h>
#include <sys/stat.h>

namespace kelvo::desktop {

namespace {

namespace fs = std::filesystem;

DesktopApplication application_of(GAppInfo* info) {
  DesktopApplication app;
  if (const char* id = g_app_info_get_id(info)) app.desktop_id = id;
  if (const char* name = g_app_info_get_display_name(info)) app.name = name;
  return app;
}

// The content type GIO guesses from the name alone, or "" when it cannot.
std::string content_type_of_name(const fs::path& file_name) {
  const std::string name = file_name.filename().string();
  if (name.empty()) return "";
  gchar* type = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  if (type == nullptr) return "";
  std::string out(type);
  g_free(type);
  return out;
}

class ShellDesktopOpener : public DesktopOpener {
 public:
  explicit ShellDesktopOpener(std::shared_ptr<OpenerBackend> backend) : backend_(std::move(backend)) {}

  Status open_path(const fs::path& path) override {
    if (path.empty() || !path.is_absolute()) return failure("invalid_input");
    return desktop::open_path(*backend_, path);
  }

  Status open_with_desktop_id(const fs::path& path, const std::string& desktop_id) override {
    if (path.empty() || !path.is_absolute()) return failure("invalid_input");
    if (!desktop_app_known_for(*this, path.filename(), desktop_id)) return failure("invalid_input");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return failure("open_failed");
    auto uri = file_uri(path);
    if (!uri) return failure("open_failed");
    return backend_->launch_desktop_app(desktop_id, *uri);
  }

  Result<bool> reveal(const fs::path& path) override {
    if (path.empty() || !path.is_absolute()) return failure("invalid_input");
    auto revealed = reveal_in_file_manager(*backend_, path);
    if (!revealed.ok()) return std::move(revealed).take_failure();
    return revealed.value() == RevealOutcome::opened_folder;
  }

  Status open_address(const std::string& url) override {
    if (!desktop_address_allowed(url)) return failure("invalid_input");
    if (!backend_->launch_uri(url).ok()) return failure("open_failed");
    return {};
  }

  Status open_figma_link(const std::string& link) override {
    if (!figma_file_link_allowed(link)) return failure("invalid_input");
    if (!backend_->launch_uri(link).ok()) return failure("open_failed");
    return {};
  }

  std::optional<DesktopApplication> default_app_for(const fs::path& file_name) override {
    const std::string type = content_type_of_name(file_name);
    if (type.empty()) return std::nullopt;
    GAppInfo* info = g_app_info_get_default_for_type(type.c_str(), FALSE);
    if (info == nullptr) return std::nullopt;
    DesktopApplication app = application_of(info);
    g_object_unref(info);
    if (app.desktop_id.empty()) return std::nullopt;
    return app;
  }

  std::vector<DesktopApplication> apps_for(const fs::path& file_name) override {
    std::vector<DesktopApplication> apps;
    const std::string type = content_type_of_name(file_name);
    if (type.empty()) return apps;
    const auto preferred = default_app_for(file_name);
    if (preferred) apps.push_back(*preferred);
    GList* all = g_app_info_get_all_for_type(type.c_str());
    for (GList* item = all; item != nullptr; item = item->next) {
      DesktopApplication app = application_of(G_APP_INFO(item->data));
      if (app.desktop_id.empty() || (preferred && app.desktop_id == preferred->desktop_id)) continue;
      apps.push_back(std::move(app));
    }
    g_list_free_full(all, g_object_unref);
    return apps;
  }

 private:
  std::shared_ptr<OpenerBackend> backend_;
};

}  // namespace

std::shared_ptr<DesktopOpener> make_desktop_opener(std::shared_ptr<OpenerBackend> backend) {
  return std::make_shared<ShellDesktopOpener>(std::move(backend));
}

}  // namespace kelvo::desktop
