/*
 * Checks requests to open files, folders and addresses, then passes the accepted ones to one
 * shared opener back end. Paths must be absolute and links must pass their own allow check; a
 * refused request returns "invalid_input" before anything is launched. Application lookups by file
 * name skip the back end and ask the desktop's application functions directly.
 */
#include "shell/desktop/desktop_opener_service.h"

#include <sys/stat.h>

#include "os/applications/desktop_applications.h"

namespace kelvo::desktop {

namespace {

namespace fs = std::filesystem;

class ShellDesktopOpener : public DesktopOpener {
 public:
  explicit ShellDesktopOpener(std::shared_ptr<OpenerBackend> backend) : backend_(std::move(backend)) {}

  Status open_path(const fs::path& path) override {
    if (path.empty() || !path.is_absolute()) return failure("invalid_input");
    // The qualifier is needed: a plain open_path would find this member, which hides the free
    // function.
    return desktop::open_path(*backend_, path);
  }

  Status open_with_desktop_id(const fs::path& path, const std::string& desktop_id) override {
    if (path.empty() || !path.is_absolute()) return failure("invalid_input");
    // The id must be known for this file name, so a caller cannot start an arbitrary desktop
    // entry.
    if (!desktop_app_known_for(*this, path.filename(), desktop_id)) return failure("invalid_input");
    struct stat st {};
    // stat follows symbolic links, so a dangling link fails here like a missing file.
    if (::stat(path.c_str(), &st) != 0) return failure("open_failed");
    auto uri = file_uri(path);
    if (!uri) return failure("open_failed");
    return backend_->launch_desktop_app(desktop_id, *uri);
  }

  Result<bool> reveal(const fs::path& path) override {
    if (path.empty() || !path.is_absolute()) return failure("invalid_input");
    auto revealed = reveal_in_file_manager(*backend_, path);
    if (!revealed.ok()) return std::move(revealed).take_failure();
    // False is still a success, with an outcome other than opened_folder.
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
    return default_desktop_application(file_name);
  }

  std::vector<DesktopApplication> apps_for(const fs::path& file_name) override {
    return desktop_applications_for(file_name);
  }

 private:
  std::shared_ptr<OpenerBackend> backend_;
};

}  // namespace

std::shared_ptr<DesktopOpener> make_desktop_opener(std::shared_ptr<OpenerBackend> backend) {
  return std::make_shared<ShellDesktopOpener>(std::move(backend));
}

}  // namespace kelvo::desktop
