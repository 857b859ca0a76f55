// The notice of history documents found damaged: Metadata/history_damage_notice.json,
// the files whose history.json did not read as a history document and was set aside
// and rebuilt from the stored versions (history/documents/document_repair.h). While it
// lists a file, the protection summary says "risky" with kDamagedHistorySubtitle
// (history_index_safety_status); the next capture that finds no damage, and the
// archive rebuild command, clear it (history/index/history_damage_notice_file.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/record_kit/fields.h"

namespace kelvo::history {

inline constexpr std::string_view kHistoryDamageNoticeRel = "Metadata/history_damage_notice.json";
// The most files the notice keeps (the newest).
inline constexpr size_t kHistoryDamageNoticeMaxFiles = 100;
// The protection summary's sentence while the notice lists a file (the interface says
// it in its own language).
inline constexpr std::string_view kDamagedHistorySubtitle =
    "손상된 버전 기록을 따로 보관하고, 남아 있는 버전으로 다시 만들었어요.";

// One file whose history document was set aside and rebuilt.
struct DamagedHistoryFile {
  std::string drive_id;
  std::string file_name;
  std::string kept_as;  // the file name the damaged document was kept under
  uint32_t versions_rebuilt = 0;
  uint64_t at_ms = 0;

  bool operator==(const DamagedHistoryFile&) const = default;
};

struct HistoryDamageNotice {
  std::vector<DamagedHistoryFile> files;  // oldest first

  bool operator==(const HistoryDamageNotice&) const = default;
};

}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::DamagedHistoryFile> {
  using R = history::DamagedHistoryFile;
  static constexpr std::string_view name = "DamagedHistoryFile";
  static constexpr auto fields = std::tuple{
      field("driveId", &R::drive_id).required().cut_to(8192),
      field("fileName", &R::file_name).required().cut_to(262144),
      field("keptAs", &R::kept_as).cut_to(8192),
      field("versionsRebuilt", &R::versions_rebuilt),
      field("atMs", &R::at_ms),
  };
};

template <>
struct RecordSpec<history::HistoryDamageNotice> {
  using R = history::HistoryDamageNotice;
  static constexpr std::string_view name = "HistoryDamageNotice";
  static constexpr auto fields = std::tuple{
      field("files", &R::files).required().keep_last(history::kHistoryDamageNoticeMaxFiles),
  };
};

}  // namespace kelvo::kit
