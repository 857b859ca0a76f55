/*
 * Supplies the fallback that lets callers use the history link without checking whether one is
 * installed.
 */
#include "drives/portable_history_link.h"

namespace kelvo {

namespace {

class NoHistoryLink final : public PortableHistoryLink {
 public:
  // Answering true also makes the inherited history_relocatable return false, so a caller is told
  // not to move the history.
  bool history_folder_active(const std::filesystem::path&) const override { return true; }
  bool use_history_folder(const std::filesystem::path&, const std::filesystem::path&,
                          const std::optional<std::string>&) const override {
    return false;
  }
  IoStatus export_file_ids(const std::filesystem::path&, const std::filesystem::path&) const override { return {}; }
  IoStatus import_file_ids(const std::filesystem::path&, const std::filesystem::path&,
                           const std::string&) const override {
    return {};
  }
  void history_folder_refresh(const std::filesystem::path&, const Services&) const override {}
};

}  // namespace

const PortableHistoryLink& portable_history_link(const Services& services) {
  // Static, so the returned reference stays valid after the call; the link holds no state, so one
  // serves every caller.
  static const NoHistoryLink none;
  const PortableHistoryLink* installed = services.find<PortableHistoryLink>();
  return installed ? *installed : none;
}

}  // namespace kelvo
