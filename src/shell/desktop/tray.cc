/*
 * Checks pictures and menus before they reach the back end that shows them, and remembers where
 * the icon stands with the tray host. Tray::create builds the icon step by step, and later changes
 * go through the same checks. Reports travel the other way, from the back end into a small shared
 * record that the Tray owns and the back end sees only weakly. The recording back end stores what
 * it receives and can play clicks and reports back.
 */
#include "shell/desktop/tray.h"

#include <png.h>

#include <functional>
#include <vector>

namespace kelvo::desktop {
namespace {

// The most a tray picture may take decoded (4096 x 4096 pixels of RGBA): a small file
// claiming a huge picture is refused before its pixels are made.
constexpr size_t kTrayIconMaxDecodedBytes = size_t{64} << 20;

// True when `png` is a whole PNG picture (signature to end chunk) that decodes.
bool decodes_as_png(std::string_view png) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Both lengths are given explicitly, because this text begins with zero bytes and a plain C
  // string would end at the first of them.
  static constexpr std::string_view kEnd("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  // The cheap checks come first, so data of the wrong size or shape never reaches the decoder.
  if (png.size() > kTrayIconMaxBytes || !png.starts_with(kSignature) || !png.ends_with(kEnd)) return false;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  // The size depends on the format set just above, four bytes a pixel. A picture of 4096 x 4096
  // needs 67108864 bytes and just fits; 4097 x 4096 needs 67125248 and is refused.
  const size_t bytes = PNG_IMAGE_SIZE(image);
  if (bytes == 0 || bytes > kTrayIconMaxDecodedBytes) {
    png_image_free(&image);
    return false;
  }
  std::vector<unsigned char> pixels(bytes);
  // The header alone proves little; only decoding all pixels shows that the data between signature
  // and end is intact.
  const bool ok = png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

// A disabled submenu hides all that lies below it, so an enabled action inside one is not found.
bool has_enabled_action(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& item : items) {
    if (!item.enabled) continue;
    if (item.kind == MenuItemKind::action && item.id == id) return true;
    if (item.kind == MenuItemKind::submenu && has_enabled_action(item.children, id)) return true;
  }
  return false;
}

}  // namespace

std::string_view tray_registration_name(TrayRegistration registration) {
  switch (registration) {
    case TrayRegistration::pending: return "pending";
    case TrayRegistration::registered: return "registered";
    case TrayRegistration::no_host: return "no_host";
    case TrayRegistration::failed: return "failed";
  }
  return "pending";
}

// Kept apart from the Tray so that a report arriving after the Tray has gone finds an expired
// reference and is dropped.
struct Tray::Standing {
  TrayRegistration registration = TrayRegistration::pending;
  TrayRegistrationHandler on_change;
};

// An error on the way destroys the half-made Tray and releases its hold on the back end, so the
// caller never receives a partly built one.
Result<std::unique_ptr<Tray>> Tray::create(TrayOptions options, TrayItemHandler on_item,
                                           std::shared_ptr<TrayBackend> backend) {
  if (options.id.empty() || !decodes_as_png(options.icon_png) || !validate_menu(options.menu).ok()) {
    return failure("invalid_input");
  }
  std::unique_ptr<Tray> tray(new Tray());
  tray->id_ = options.id;
  tray->tooltip_ = options.tooltip;
  tray->on_item_ = std::move(on_item);
  tray->backend_ = backend ? std::move(backend) : make_status_notifier_tray_backend();
  tray->standing_ = std::make_shared<Standing>();
  tray->standing_->on_change = std::move(options.on_registration);
  TrayBackend& b = *tray->backend_;
  auto on_registration = [weak = std::weak_ptr<Standing>(tray->standing_)](TrayRegistration now) {
    std::shared_ptr<Standing> standing = weak.lock();
    // Repeats are dropped. As the record starts as pending, a first report of pending does not
    // reach the handler either.
    if (!standing || standing->registration == now) return;
    standing->registration = now;
    // The copy and the locked record stay valid even if the handler destroys the Tray.
    if (TrayRegistrationHandler handler = standing->on_change) handler(now);
  };
  if (auto created = b.create(options.id, std::move(on_registration)); !created.ok()) {
    return std::move(created).take_failure();
  }
  if (auto icon = b.set_icon(options.icon_png, options.tooltip); !icon.ok()) {
    return std::move(icon).take_failure();
  }
  b.set_title(options.title);
  if (auto menu = tray->set_menu(options.menu); !menu.ok()) return std::move(menu).take_failure();
  // Comes last, so the icon is not shown before it has its picture, title and menu.
  b.set_visible(true);
  return tray;
}

Tray::~Tray() = default;

TrayRegistration Tray::registration() const { return standing_->registration; }

// Checked before the back end is touched, which is what keeps the previous menu on invalid input.
// Each new menu gets a copy of the handler given to create().
Status Tray::set_menu(const std::vector<MenuItem>& items) {
  if (!validate_menu(items).ok()) return failure("invalid_input");
  return backend_->set_menu(items, on_item_);
}

Status Tray::set_icon_png(std::string_view png) {
  if (!decodes_as_png(png)) return failure("invalid_input");
  // The back end takes picture and tooltip together, hence the remembered tooltip.
  return backend_->set_icon(png, tooltip_);
}

void Tray::set_title(const std::string& title) { backend_->set_title(title); }

void Tray::set_tooltip(const std::string& tooltip) {
  tooltip_ = tooltip;
  backend_->set_tooltip(tooltip);
}

void Tray::set_visible(bool visible) { backend_->set_visible(visible); }

Status RecordingTrayBackend::create(const std::string& new_id, TrayRegistrationHandler on_registration) {
  id = new_id;
  // Kept for report(); calling it here would break the rule that create() makes no reports.
  on_registration_ = std::move(on_registration);
  return {};
}

Status RecordingTrayBackend::set_icon(std::string_view png, const std::string& new_tooltip) {
  icon_png = std::string(png);
  tooltip = new_tooltip;
  return {};
}

void RecordingTrayBackend::set_title(const std::string& new_title) { title = new_title; }

void RecordingTrayBackend::set_tooltip(const std::string& new_tooltip) { tooltip = new_tooltip; }

Status RecordingTrayBackend::set_menu(const std::vector<MenuItem>& items, TrayItemHandler on_item) {
  menu = items;
  on_item_ = std::move(on_item);
  ++menu_sets;
  return {};
}

void RecordingTrayBackend::set_visible(bool now_visible) { visible = now_visible; }

void RecordingTrayBackend::report(TrayRegistration registration) {
  if (on_registration_) on_registration_(registration);
}

// Searches the menu set last. The result tells whether the item could be clicked, so it is true
// even when no handler was set.
bool RecordingTrayBackend::choose(std::string_view item_id) {
  if (!has_enabled_action(menu, item_id)) return false;
  if (on_item_) on_item_(item_id);
  return true;
}

}  // namespace kelvo::desktop

