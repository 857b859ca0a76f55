/*
 * Keeps a small JSON marker beside a history document, saying that the folder was clean at the
 * recorded stamps of folder and document. A claim checks those stamps and turns the marker dirty,
 * an unclaim turns it clean again if nothing has changed since, and write_clean makes or renews
 * it. Existing markers are rewritten in place: replacing the file by a rename would change the
 * folder's own times and so spoil the stamp just recorded.
 */
#include "history/documents/swept_folder_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/read_at.h"
#include "base/record_kit/record_io.h"
#include "base/unique_fd.h"
#include "history/documents/derived_beside_file.h"

namespace kelvo::history {
namespace {

// The stamps are what a clean state is worth: it holds only while folder, base and journal still
// match them.
struct SweptMarker {
  std::string state;  // "clean" or "dirty"
  DerivedFileStamp folder;
  DerivedFileStamp base;
  std::optional<DerivedFileStamp> journal;
  std::optional<bool> as_saved;  // written only as true
};

}  // namespace
}  // namespace kelvo::history

namespace kelvo::kit {

template <>
struct RecordSpec<history::SweptMarker> {
  using R = history::SweptMarker;
  static constexpr std::string_view name = "SweptFolderMarker";
  // A marker lacking one of the three required fields fails to read, which a claim treats like
  // having no marker.
  static constexpr auto fields = std::tuple{
      field("state", &R::state).required(),
      field("folder", &R::folder).required(),
      field("base", &R::base).required(),
      field("journal", &R::journal).when_present(),
      field("asSaved", &R::as_saved).when_present(),
  };
};

}  // namespace kelvo::kit

namespace kelvo::history {
namespace {

constexpr std::string_view kClean = "clean";
constexpr std::string_view kDirty = "dirty";
constexpr size_t kMostMarkerBytes = 4096;

// The folder's stamp: a real folder (no link), else none.
std::optional<FileStamp> folder_stamp(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return file_stamp_of(st);
}

}  // namespace

std::filesystem::path history_swept_marker_path(const std::filesystem::path& document) {
  // Appends to the file name itself: "history.json" becomes "history.json.swept" in the same
  // folder.
  std::filesystem::path marker = document;
  marker += ".swept";
  return marker;
}

std::optional<SweptFolderClaim> history_swept_marker_claim(const std::filesystem::path& document,
                                                           const HistoryDocumentStamp& document_stamp) {
  // Opened without O_CREAT: a claim needs an existing marker, and making one would alter the
  // folder it is about to check.
  UniqueFd fd = open_derived_beside(history_swept_marker_path(document), O_RDWR);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!pread_up_to(fd.get(), text, 0, kMostMarkerBytes)) return std::nullopt;
  auto marker = kit::read_json_text<SweptMarker>(text);
  if (!marker.ok() || marker->state != kClean) return std::nullopt;
  const std::optional<FileStamp> folder = folder_stamp(document.parent_path());
  if (!folder || *folder != file_stamp_of_derived(marker->folder)) return std::nullopt;
  if (document_stamp.base != file_stamp_of_derived(marker->base)) return std::nullopt;
  const std::optional<FileStamp> journal =
      marker->journal ? std::optional<FileStamp>(file_stamp_of_derived(*marker->journal)) : std::nullopt;
  // Compares optionals, so a journal that exists on one side only is a mismatch too.
  if (document_stamp.journal != journal) return std::nullopt;
  // Read before the reset below, as the caller gets the flag while the dirty marker drops it.
  const bool as_saved = marker->as_saved.value_or(false);
  marker->state = std::string(kDirty);
  marker->as_saved.reset();
  // The claim counts only once the dirty state is written. If the process ends after this, the
  // marker stays dirty and later claims are refused until it is written clean again.
  if (!write_derived_in_place(fd.get(), kit::to_json_compact(*marker))) return std::nullopt;
  return SweptFolderClaim{*folder, as_saved};
}

void history_swept_marker_unclaim(const std::filesystem::path& document, const HistoryDocumentStamp& document_stamp,
                                  const SweptFolderClaim& claim) {
  const FileStamp& folder = claim.folder;
  // Any change to the folder or document since the claim leaves the marker dirty. A folder that
  // can no longer be stamped gives an empty optional, which is unequal to the claim's stamp.
  if (folder_stamp(document.parent_path()) != folder || history_document_stamp_at(document) != document_stamp) return;
  UniqueFd fd = open_derived_beside(history_swept_marker_path(document), O_RDWR);
  if (!fd.valid()) return;
  SweptMarker marker;
  marker.state = std::string(kClean);
  marker.folder = derived_stamp_of(folder);
  marker.base = derived_stamp_of(document_stamp.base);
  if (document_stamp.journal) marker.journal = derived_stamp_of(*document_stamp.journal);
  // Puts back the flag that claiming removed, so the next claim reports the same as_saved.
  if (claim.as_saved) marker.as_saved = true;
  (void)write_derived_in_place(fd.get(), kit::to_json_compact(marker));
}

void history_swept_marker_write_clean(const std::filesystem::path& document, bool as_saved) {
  UniqueFd fd = open_derived_beside(history_swept_marker_path(document), O_RDWR | O_CREAT);
  if (!fd.valid()) return;
  // Stamps taken after the marker exists: its own making is in the folder's.
  const std::optional<FileStamp> folder = folder_stamp(document.parent_path());
  const std::optional<HistoryDocumentStamp> stamp = history_document_stamp_at(document);
  SweptMarker marker;
  // When either stamp cannot be taken, dirty is written rather than nothing, so that an older
  // clean text does not remain in the marker.
  marker.state = std::string(folder && stamp ? kClean : kDirty);
  if (folder) marker.folder = derived_stamp_of(*folder);
  if (stamp) {
    marker.base = derived_stamp_of(stamp->base);
    if (stamp->journal) marker.journal = derived_stamp_of(*stamp->journal);
  }
  if (as_saved && folder && stamp) marker.as_saved = true;
  (void)write_derived_in_place(fd.get(), kit::to_json_compact(marker));
}

}  // namespace kelvo::history
