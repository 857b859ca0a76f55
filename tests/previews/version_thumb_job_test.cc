// The thumbnail job on real history documents, snapshots, drives and pictures: which
// source a version is drawn from, what it writes, and what it records.
#include "previews/version_thumb_job.h"

#include "base/sha256.h"
#include "base/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "drives/drive_records.h"
#include "drives/drive_registry.h"
#include "history/documents/document_load.h"
#include "history/documents/document_paths.h"
#include "history/documents/document_persist.h"
#include "history/versions/version_paths.h"
#include "os/folders/private_temp_dir.h"
#include "previews/history_document_helpers.h"
#include "previews/image_decode.h"
#include "previews/preview_acceptance.h"
#include "previews/version_preview.h"
#include "previews/version_thumb_drawing.h"
#include "support/diagnostic_log_lines.h"
#include "support/image_test_files.h"
#include "support/process_io.h"
#include "support/psd_test_document.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace kelvo::previews {
namespace {

namespace fs = std::filesystem;

class VersionThumbJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_runtime_dir_ = old;
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_runtime_dir_) {
      ::setenv("XDG_RUNTIME_DIR", old_runtime_dir_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

  // A version of `file` at `ms` whose full snapshot holds `content` (none when empty).
  history::LocalHistoryVersion stored_version(const std::string& file, const std::string& id, uint64_t ms,
                                              const std::string& content) {
    history::LocalHistoryVersion v;
    v.id = id;
    v.timestamp_ms = ms;
    v.reason = "saved";
    if (!content.empty()) {
      v.snapshot_rel = history::version_snapshot_rel_path("d", file, id);
      testing::put(*resolve_history_rel_path(root_.path(), pools_, v.snapshot_rel, std::nullopt), content);
      v.size_bytes = content.size();
    }
    return v;
  }
  void save(const std::string& file, history::LocalHistory doc) {
    ASSERT_TRUE(history::local_history_persist(*state_, history::local_history_rel_path("d", file), doc, pools_));
  }
  history::LocalHistory load(const std::string& file) {
    auto doc = history::local_history_load(root_.path(), "d", file);
    EXPECT_TRUE(doc.ok());
    return doc.ok() ? std::move(doc).value() : history::LocalHistory{};
  }
  fs::path thumb_file(const std::string& file, const std::string& id) {
    return *resolve_history_rel_path(root_.path(), pools_, history::version_thumb_rel_path("d", file, id),
                                     std::nullopt);
  }
  fs::path hq_file(const std::string& file, const std::string& id) {
    return *resolve_history_rel_path(root_.path(), pools_, history::version_thumb_hq_rel_path("d", file, id),
                                     std::nullopt);
  }
  // Runs the job and returns what it printed.
  // Runs the job; the lines it wrote to the diagnostic log (none of them on standard
  // error).
  std::string run_job(const std::string& file, const std::string& id, bool expect,
                      std::optional<fs::path> source = std::nullopt,
                      std::optional<VersionThumbSourceProof> proof = std::nullopt,
                      std::shared_ptr<const VersionThumbDrawing> drawing = nullptr) {
    testing::DiagnosticLogLines diagnostics(root_.path());
    ::testing::internal::CaptureStderr();
    const bool attached = run_version_thumb_job(
        *state_, VersionThumbJob{root_.path(), "d", file, id, source, std::move(proof), std::move(drawing)});
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(attached, expect) << err;
    EXPECT_EQ(err.find("[perf]"), std::string::npos) << err;
    return diagnostics.text();
  }
  // The drive "d" on the folder drive_.
  void register_drive() {
    Drive drive;
    drive.id = "d";
    drive.name = "Work";
    drive.type = "local";
    drive.status = "online";
    drive.local_mount_path = drive_.path().string();
    drive.mounted = true;
    DrivesFile drives;
    drives.drives = {drive};
    ASSERT_TRUE(drives_json_write(root_.path(), kDrivesFileRel, drives).ok());
  }
  size_t work_folders_left() {
    size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(runtime_.path() / "kelvo", ec)) {
      n += e.path().filename().string().starts_with("thumb_gen") ? 1 : 0;
    }
    return n;
  }

  testing::TempFolder root_;
  testing::TempFolder runtime_;
  testing::TempFolder drive_;
  std::optional<std::string> old_runtime_dir_;
  std::shared_ptr<AppState> state_ = make_app_state(root_.path());
  history::HistoryStoragePoolsConfig pools_;

  // A drive holding notes.txt of 16 MiB of text, and its one stored version v1 with its
  // content hash; `content` is set to the file's bytes.
  history::LocalHistoryVersion store_long_notes(std::string& content) {
    register_drive();
    content.clear();
    for (int line = 0; content.size() < (16u << 20); ++line) content += "line " + std::to_string(line) + " of the notes\n";
    history::LocalHistory doc = history::new_local_history("d", "notes.txt");
    auto v = stored_version("notes.txt", "v1", 1000, content);
    v.content_hash = sha256_hex(content);
    doc.versions.push_back(v);
    save("notes.txt", doc);
    testing::put(drive_.path() / "notes.txt", content);
    return v;
  }
};

TEST_F(VersionThumbJobTest, PngSnapshotGetsBothThumbnailsAndKeepsTheFrameRecordedWhileDrawing) {
  history::LocalHistory doc = history::new_local_history("d", "shot.png");
  doc.versions.push_back(stored_version("shot.png", "v1", 1000, testing::make_test_png(300, 200)));
  save("shot.png", doc);
  const std::string err = run_job("shot.png", "v1", true);
  EXPECT_NE(err.find("[perf] version_thumb result=ok versionId=v1 file=shot.png assumeFresh=true elapsed_ms="),
            std::string::npos)
      << err;
  const std::string normal = testing::slurp(thumb_file("shot.png", "v1"));
  ASSERT_TRUE(is_valid_preview_png(normal, "shot.png"));
  auto small = decode_image(normal);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(small->image.width, 640u);
  EXPECT_EQ(small->image.height, 427u) << "the 3:2 picture as the renderer fits it, 640 x 427";
  auto large = decode_image(testing::slurp(hq_file("shot.png", "v1")));
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(large->image.width, 300u) << "the high-quality picture at the picture's own size, never enlarged";
  EXPECT_EQ(large->image.height, 200u);
  const history::LocalHistory after = load("shot.png");
  EXPECT_EQ(after.versions.at(0).thumb_rel, history::version_thumb_rel_path("d", "shot.png", "v1"));
  // The frame, the first rendering's own size, was recorded while drawing and is kept.
  EXPECT_EQ(after.thumb_frame_w, std::optional<uint32_t>(640));
  EXPECT_EQ(after.thumb_frame_h, std::optional<uint32_t>(427));
}

// The job is one write of the file's history on the thread that runs it: the document
// is read once for the version, the frame found while drawing both sizes, the newest
// version and the thumbnail's record, which are saved together.
TEST_F(VersionThumbJobTest, EveryJobParsesTheHistoryOnce) {
  register_drive();
  history::LocalHistory doc = history::new_local_history("d", "shot.png");
  doc.versions.push_back(stored_version("shot.png", "v1", 1000, ""));  // drawn from the live file
  doc.versions.push_back(stored_version("shot.png", "v2", 2000, testing::make_test_png(300, 200)));
  save("shot.png", doc);
  testing::put(drive_.path() / "shot.png", testing::make_test_png(300, 200));
  const struct {
    const char* id;
    bool attached;
  } jobs[] = {{"v2", true}, {"v1", true}, {"v2", false}, {"v-unknown", false}};
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.id);
    const uint64_t before = history::local_history_parses_on_this_thread();
    run_job("shot.png", job.id, job.attached);
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 1u);
  }
  const history::LocalHistory after = load("shot.png");
  EXPECT_EQ(after.versions.at(0).thumb_rel, history::version_thumb_rel_path("d", "shot.png", "v1"));
  EXPECT_EQ(after.versions.at(1).thumb_rel, history::version_thumb_rel_path("d", "shot.png", "v2"));
  EXPECT_EQ(after.thumb_frame_w, std::optional<uint32_t>(640));
  EXPECT_EQ(after.thumb_frame_h, std::optional<uint32_t>(427));
}

TEST_F(VersionThumbJobTest, PsdWithAThumbnailIsDrawnAgainWithoutSavingTheHistory) {
  history::LocalHistory doc = history::new_local_history("d", "poster.psd");
  testing::PsdCompositeSpec spec;
  spec.width = 120;
  spec.height = 80;
  auto v = stored_version("poster.psd", "v1", 1000, testing::make_test_psd_composite(spec));
  v.thumb_rel = history::version_thumb_rel_path("d", "poster.psd", "v1");
  doc.versions.push_back(v);
  doc.thumb_frame_w = 120;
  doc.thumb_frame_h = 80;
  save("poster.psd", doc);
  testing::put(thumb_file("poster.psd", "v1"), "header picture");
  const fs::path doc_file = root_.path() / "History" / history::local_history_rel_path("d", "poster.psd").substr(8);
  const std::string doc_bytes = testing::slurp(doc_file);
  run_job("poster.psd", "v1", true);
  EXPECT_TRUE(is_valid_preview_png(testing::slurp(thumb_file("poster.psd", "v1")), "poster.psd"));
  EXPECT_EQ(testing::slurp(doc_file), doc_bytes) << "the history is left as it was";
}

TEST_F(VersionThumbJobTest, OtherKindsWithAThumbnailAndUnknownVersionsDrawNothing) {
  history::LocalHistory doc = history::new_local_history("d", "report.docx");
  auto v = stored_version("report.docx", "v1", 1000, "PK docx bytes");
  v.thumb_rel = "History/local/somewhere.thumb.png";
  doc.versions.push_back(v);
  save("report.docx", doc);
  const std::string err = run_job("report.docx", "v1", false);
  EXPECT_EQ(err.find("version_thumb result"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(thumb_file("report.docx", "v1")));
  run_job("report.docx", "v-unknown", false);
  run_job("never-seen.png", "v1", false);
  EXPECT_FALSE(fs::exists(thumb_file("never-seen.png", "v1")));
}

// A kind that has no picture (a sound, a 3D scene, an archive) is never drawn: the job
// reads neither the history nor the version, so a big delta version is never
// materialised into the private temporary folder to learn that nothing draws it.
TEST_F(VersionThumbJobTest, AKindWithoutAPictureIsNeitherReadNorMaterialised) {
  for (const std::string file : {"take.wav", "scene.BLEND", "backup.zip"}) {
    SCOPED_TRACE(file);
    history::LocalHistory doc = history::new_local_history("d", file);
    auto old = stored_version(file, "v1", 1000, std::string(4096, 'w'));
    old.commit_kind = "delta";  // drawn, if at all, from a materialised copy
    doc.versions.push_back(old);
    doc.versions.push_back(stored_version(file, "v2", 2000, std::string(4096, 'x')));
    save(file, doc);
    const uint64_t before = history::local_history_parses_on_this_thread();
    run_job(file, "v1", false);
    EXPECT_EQ(history::local_history_parses_on_this_thread() - before, 0u);
    EXPECT_FALSE(fs::exists(thumb_file(file, "v1")));
  }
  EXPECT_EQ(work_folders_left(), 0u);
}

TEST_F(VersionThumbJobTest, DeltaVersionNotNewestIsDrawnFromAPrivateCopyThatIsRemoved) {
  history::LocalHistory doc = history::new_local_history("d", "report");
  auto old = stored_version("report", "v1", 1000, "first draft\nof the report\n");
  old.commit_kind = "delta";  // skips the direct read of the snapshot
  doc.versions.push_back(old);
  doc.versions.push_back(stored_version("report", "v2", 2000, "second draft\n"));
  save("report", doc);
  // A text tile is drawn only for a text kind: give the file a name the renderer knows.
  history::LocalHistory notes = history::new_local_history("d", "notes.txt");
  auto delta = stored_version("notes.txt", "v1", 1000, "first draft\nof the notes\n");
  delta.commit_kind = "delta";
  notes.versions.push_back(delta);
  notes.versions.push_back(stored_version("notes.txt", "v2", 2000, "second draft\n"));
  save("notes.txt", notes);

  const std::string err = run_job("notes.txt", "v1", true);
  EXPECT_NE(err.find("versionId=v1 file=notes.txt assumeFresh=true"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(thumb_file("notes.txt", "v1")));
  // A file without an extension is copied as ".bin", which no renderer draws.
  run_job("report", "v1", false);
  EXPECT_EQ(work_folders_left(), 0u) << "work copies removed on every path";
}

TEST_F(VersionThumbJobTest, VersionWithoutStoredContentIsDrawnFromTheLiveFile) {
  register_drive();
  history::LocalHistory doc = history::new_local_history("d", "shot.png");
  doc.versions.push_back(stored_version("shot.png", "v1", 1000, ""));
  doc.versions.push_back(stored_version("shot.png", "v2", 2000, testing::make_test_png(64, 64)));
  save("shot.png", doc);
  run_job("shot.png", "v1", false);  // no live file yet
  testing::put(drive_.path() / "shot.png", testing::make_test_png(200, 100));
  const std::string err = run_job("shot.png", "v1", true);
  EXPECT_NE(err.find("versionId=v1 file=shot.png assumeFresh=false"), std::string::npos) << err;
  EXPECT_TRUE(fs::exists(thumb_file("shot.png", "v1")));
}

TEST_F(VersionThumbJobTest, MissingSnapshotOfTheNewestVersionFallsBackToTheCapturedThenTheLiveFile) {
  register_drive();
  history::LocalHistory doc = history::new_local_history("d", "shot.png");
  auto v = stored_version("shot.png", "v1", 1000, testing::make_test_png(64, 64));
  fs::remove(*resolve_history_rel_path(root_.path(), pools_, v.snapshot_rel, std::nullopt));
  doc.versions.push_back(v);
  save("shot.png", doc);
  const fs::path captured = drive_.path() / "captured.png";
  testing::put(captured, testing::make_test_png(80, 40));
  std::string err = run_job("shot.png", "v1", true, captured);
  EXPECT_NE(err.find("assumeFresh=false"), std::string::npos) << err;
  fs::remove(thumb_file("shot.png", "v1"));
  // Now from the live file: the captured one is gone.
  fs::remove(captured);
  testing::put(drive_.path() / "shot.png", testing::make_test_png(80, 40));
  auto reset = load("shot.png");
  reset.versions.at(0).thumb_rel.clear();
  save("shot.png", reset);
  err = run_job("shot.png", "v1", true, captured);
  EXPECT_TRUE(fs::exists(thumb_file("shot.png", "v1")));
}

// A version with a content hash is drawn only from bytes that are its own: a damaged
// snapshot, a captured copy and a working file saved again since are other content.
TEST_F(VersionThumbJobTest, AVersionIsDrawnOnlyFromBytesThatHoldItsContentHash) {
  register_drive();
  const std::string own = testing::make_test_png(64, 64);
  const std::string other = testing::make_test_png(200, 100);
  history::LocalHistory doc = history::new_local_history("d", "shot.png");
  auto v = stored_version("shot.png", "v1", 1000, other);  // the stored snapshot damaged: other bytes
  v.content_hash = sha256_hex(own);
  doc.versions.push_back(v);
  save("shot.png", doc);
  const fs::path captured = drive_.path() / "captured.png";
  testing::put(captured, other);
  testing::put(drive_.path() / "shot.png", other);  // saved again since
  run_job("shot.png", "v1", false, captured);
  EXPECT_FALSE(fs::exists(thumb_file("shot.png", "v1"))) << "a picture of other content";

  // The working file holding the version's bytes is a true source.
  testing::put(drive_.path() / "shot.png", own);
  run_job("shot.png", "v1", true, captured);
  ASSERT_TRUE(fs::exists(thumb_file("shot.png", "v1")));
}

// The stamp of `path` as the capture proves it, for `content_hash`.
VersionThumbSourceProof proof_of(const fs::path& path, const std::string& content_hash) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return VersionThumbSourceProof{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                                 static_cast<uint64_t>(st.st_size),
                                 int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                                 int64_t(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec, content_hash};
}

// The file the capture read and hashed is drawn while it keeps the stamp it had then,
// named as the job's source or found again as the drive's file (a capture that read a
// descriptor): the version is not read again to check it (the whole snapshot, 16 MiB,
// was hashed before). Once the file is written again, even with its modification time
// set back, the picture comes from the checked snapshot.
TEST_F(VersionThumbJobTest, AProvenSourceIsDrawnWithoutReadingTheVersionAgain) {
  std::string content;
  const auto v = store_long_notes(content);
  const fs::path captured = drive_.path() / "notes.txt";
  const VersionThumbSourceProof proof = proof_of(captured, *v.content_hash);

  std::string log;
  for (const std::optional<fs::path> source : {std::optional<fs::path>(captured), std::optional<fs::path>()}) {
    SCOPED_TRACE(source ? "as the job's source" : "as the drive's file");
    auto reset = load("notes.txt");
    reset.versions.at(0).thumb_rel.clear();
    save("notes.txt", reset);
    fs::remove(thumb_file("notes.txt", "v1"));
    const uint64_t before = testing::bytes_read_by_this_process();
    log = run_job("notes.txt", "v1", true, source, proof);
    const uint64_t read = testing::bytes_read_by_this_process() - before;
    EXPECT_LT(read, content.size() / 4) << "read " << read << " bytes";
    EXPECT_NE(log.find("versionId=v1 file=notes.txt assumeFresh=false"), std::string::npos) << log;
    ASSERT_TRUE(fs::exists(thumb_file("notes.txt", "v1")));
  }

  // Written again with the same length, its modification time put back.
  std::string other = content;
  other.replace(0, 4, "LINE");
  testing::put(captured, other);
  const timespec times[2] = {{0, UTIME_OMIT}, {proof.mtime_ns / 1000000000, proof.mtime_ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, captured.c_str(), times, 0), 0);
  fs::remove(thumb_file("notes.txt", "v1"));
  auto reset = load("notes.txt");
  reset.versions.at(0).thumb_rel.clear();
  save("notes.txt", reset);
  log = run_job("notes.txt", "v1", true, captured, proof);
  EXPECT_NE(log.find("versionId=v1 file=notes.txt assumeFresh=true"), std::string::npos)
      << "drawn from the snapshot, not the file saved again: " << log;
}

// The drawing of a file, started as a capture starts it (the file opened, on the
// document's frame, none when it has none), and waited for.
std::shared_ptr<const VersionThumbDrawing> drawn_from(const fs::path& path, const std::string& file_name,
                                                      uint32_t frame_w = 0, uint32_t frame_h = 0) {
  auto drawing =
      VersionThumbDrawing::start(::open(path.c_str(), O_RDONLY | O_CLOEXEC), file_name, frame_w, frame_h);
  EXPECT_TRUE(drawing);
  if (drawing) EXPECT_TRUE(drawing->pictures());
  return drawing;
}

// The high-quality thumbnail of a picture is never larger than the picture itself:
// drawn by the job from the version, and drawn while the capture stores it, a 320 x 200
// PNG's comes out 320 x 200, a 1000 x 800 one's 1000 x 800, a 2000 x 1000 one's at the
// high-quality side, 1280 x 640. Asked for 1280 pixels, the stored pictures answer with
// the larger of the two, on the frame the job recorded.
TEST_F(VersionThumbJobTest, TheHighQualityThumbnailOfAPictureIsNeverEnlargedBeyondItsOwnSize) {
  const struct {
    uint32_t w, h;
    std::pair<uint32_t, uint32_t> hq;
    bool hq_answers_1280;
  } cases[] = {{320, 200, {320, 200}, false}, {1000, 800, {1000, 800}, true}, {2000, 1000, {1280, 640}, true}};
  for (const auto& c : cases) {
    const std::string name = "pic" + std::to_string(c.w) + ".png";
    SCOPED_TRACE(name);
    const std::string picture = testing::make_test_png(c.w, c.h);
    history::LocalHistory doc = history::new_local_history("d", name);
    doc.versions.push_back(stored_version(name, "v1", 1000, picture));
    save(name, doc);
    (void)run_job(name, "v1", true);
    EXPECT_EQ(preview_png_dimensions(testing::slurp(hq_file(name, "v1"))), std::optional(c.hq)) << "drawn by the job";
    const history::LocalHistory recorded = load(name);
    ASSERT_TRUE(recorded.thumb_frame_w.has_value());
    const VersionPreviewTarget target{"d", name, "v1", {recorded.versions.at(0).snapshot_rel, "", std::nullopt, std::nullopt}};
    EXPECT_EQ(read_stored_version_preview(*state_, pools_, target, 1280).value_or(""),
              testing::slurp(c.hq_answers_1280 ? hq_file(name, "v1") : thumb_file(name, "v1")));

    const fs::path file = drive_.path() / name;
    testing::put(file, picture);
    auto drawing = drawn_from(file, name);
    ASSERT_TRUE(drawing && drawing->pictures());
    EXPECT_EQ(preview_png_dimensions(drawing->pictures()->hq_png), std::optional(c.hq)) << "drawn while stored";
  }
}

// Pictures drawn while the version was stored are recorded by the job without a read of
// the version: neither the file nor the snapshot is there any more, and the job reads
// less than a tenth of the 16 MiB version; the files written are the pictures drawn,
// on the frame the drawing found, recorded in the document.
TEST_F(VersionThumbJobTest, PicturesDrawnWhileTheVersionWasStoredAreRecordedWithoutReadingIt) {
  std::string content;
  const auto v = store_long_notes(content);
  const fs::path captured = drive_.path() / "notes.txt";
  const VersionThumbSourceProof proof = proof_of(captured, *v.content_hash);
  auto drawing = drawn_from(captured, "notes.txt");
  ASSERT_TRUE(drawing && drawing->pictures());
  fs::remove(captured);
  fs::remove(*resolve_history_rel_path(root_.path(), pools_, v.snapshot_rel, std::nullopt));

  const uint64_t before = testing::bytes_read_by_this_process();
  const std::string log = run_job("notes.txt", "v1", true, captured, proof, drawing);
  const uint64_t read = testing::bytes_read_by_this_process() - before;
  EXPECT_LT(read, content.size() / 10) << "read " << read << " bytes";
  EXPECT_NE(log.find("versionId=v1 file=notes.txt assumeFresh=false drawnWhileStored=true elapsed_ms="),
            std::string::npos)
      << log;
  EXPECT_EQ(testing::slurp(thumb_file("notes.txt", "v1")), drawing->pictures()->normal_png);
  EXPECT_EQ(testing::slurp(hq_file("notes.txt", "v1")), drawing->pictures()->hq_png);
  const history::LocalHistory after = load("notes.txt");
  EXPECT_EQ(after.versions.at(0).thumb_rel, history::version_thumb_rel_path("d", "notes.txt", "v1"));
  EXPECT_EQ(after.thumb_frame_w, drawing->pictures()->frame_w);
  EXPECT_EQ(after.thumb_frame_h, drawing->pictures()->frame_h);
}

// A drawing that does not stand for the version is never recorded, and the job draws
// the version's own picture instead: drawn from another file than the one the capture
// proved, for a proof of another content than the version's, or on another frame than
// the document has come to record. The pictures tell by their frames: the version's
// 64 x 64 picture is drawn on a square, the other 200 x 100 one on a 2:1 frame.
TEST_F(VersionThumbJobTest, APictureDrawnFromBytesThatAreNotTheVersionsIsNeverRecorded) {
  register_drive();
  const std::string own = testing::make_test_png(64, 64);
  const std::string other = testing::make_test_png(200, 100);
  const fs::path captured = drive_.path() / "shot.png";
  const fs::path elsewhere = drive_.path() / "elsewhere.png";
  testing::put(captured, own);
  testing::put(elsewhere, other);
  enum class Fault { another_file, another_content, another_frame };
  for (const Fault fault : {Fault::another_file, Fault::another_content, Fault::another_frame}) {
    SCOPED_TRACE(static_cast<int>(fault));
    fs::remove(thumb_file("shot.png", "v1"));
    history::LocalHistory doc = history::new_local_history("d", "shot.png");
    auto v = stored_version("shot.png", "v1", 1000, own);
    v.content_hash = sha256_hex(own);
    doc.versions.push_back(v);
    std::shared_ptr<const VersionThumbDrawing> drawing;
    VersionThumbSourceProof proof = proof_of(captured, *v.content_hash);
    if (fault == Fault::another_file) drawing = drawn_from(elsewhere, "shot.png");
    if (fault == Fault::another_content) {  // the capture proved the other file's content
      drawing = drawn_from(elsewhere, "shot.png");
      proof = proof_of(elsewhere, sha256_hex(other));
    }
    if (fault == Fault::another_frame) {
      drawing = drawn_from(captured, "shot.png");
      doc.thumb_frame_w = 200;
      doc.thumb_frame_h = 100;
    }
    save("shot.png", doc);
    ASSERT_TRUE(drawing && drawing->pictures());
    const std::string log = run_job("shot.png", "v1", true, captured, proof, drawing);
    EXPECT_EQ(log.find("drawnWhileStored"), std::string::npos) << log;
    const std::string written = testing::slurp(thumb_file("shot.png", "v1"));
    EXPECT_NE(written, drawing->pictures()->normal_png);
    const auto size = preview_png_dimensions(written);
    ASSERT_TRUE(size);
    if (fault == Fault::another_frame) {
      EXPECT_EQ(*size, (std::pair<uint32_t, uint32_t>{640, 320}));
    } else {
      EXPECT_EQ(*size, (std::pair<uint32_t, uint32_t>{640, 640}));
    }
  }
}

// A drawing costs nothing for a kind without a picture or a Photoshop document (none is
// started), and no more than kVersionThumbDrawingsHeldMax are held at once: a capture
// beyond them starts none (its job draws), and one can start again once one goes.
TEST_F(VersionThumbJobTest, DrawingsStartOnlyForKindsWithAPictureAndAreBoundedInNumber) {
  const fs::path file = drive_.path() / "notes.txt";
  testing::put(file, "the notes\n");
  auto open_file = [&] { return ::open(file.c_str(), O_RDONLY | O_CLOEXEC); };
  for (const char* name : {"archive.bin", "report", "poster.psd", "poster.psb"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(VersionThumbDrawing::start(open_file(), name, 0, 0), nullptr);
  }
  std::vector<std::shared_ptr<const VersionThumbDrawing>> held;
  for (unsigned i = 0; i < kVersionThumbDrawingsHeldMax; ++i) {
    held.push_back(VersionThumbDrawing::start(open_file(), "notes.txt", 0, 0));
    ASSERT_NE(held.back(), nullptr);
  }
  EXPECT_EQ(VersionThumbDrawing::start(open_file(), "notes.txt", 0, 0), nullptr);
  ASSERT_TRUE(held.front()->pictures());
  held.erase(held.begin());
  auto again = VersionThumbDrawing::start(open_file(), "notes.txt", 0, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->pictures());
}

// A drawing told to stop (its last holder went) draws no further picture; left alone it
// draws both.
TEST_F(VersionThumbJobTest, ADrawingToldToStopDrawsNoFurtherPicture) {
  const fs::path file = drive_.path() / "notes.txt";
  testing::put(file, "the notes\n");
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    const std::atomic<bool> cancelled{stop};
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const auto drawn = draw_version_thumb_pictures(fd.get(), "notes.txt", 0, 0, &cancelled);
    EXPECT_EQ(drawn.has_value(), !stop);
    if (drawn) EXPECT_FALSE(drawn->hq_png.empty());
  }
}

// Nothing is written into the private temporary folder for a version that could never
// be drawn: a name with no kind to draw (the copy would be a ".bin"), a picture larger
// than a picture is decoded from, a text version larger than is materialised.
TEST_F(VersionThumbJobTest, NoVersionIsWrittenOutThatCouldNotBeDrawn) {
  const auto temp = desktop::ensure_private_temp_dir();
  ASSERT_TRUE(temp.ok());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, temp->c_str(), IN_CREATE), 0);
  const struct {
    const char* file;
    uint64_t claimed_bytes;  // the version's recorded size (0: its own)
  } cases[] = {{"report", 0}, {"huge.png", 600ull << 20}, {"huge.txt", 600ull << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    history::LocalHistory doc = history::new_local_history("d", c.file);
    auto old = stored_version(c.file, "v1", 1000, c.file == std::string("huge.png") ? testing::make_test_png(8, 8)
                                                                                    : std::string("some text\n"));
    old.commit_kind = "delta";  // drawn, if at all, from a materialised copy
    if (c.claimed_bytes) old.size_bytes = c.claimed_bytes;
    doc.versions.push_back(old);
    doc.versions.push_back(stored_version(c.file, "v2", 2000, "newer\n"));
    save(c.file, doc);
    run_job(c.file, "v1", false);
    char events[4096];
    const ssize_t n = ::read(watch, events, sizeof events);
    EXPECT_LE(n, 0) << "something was written into the private temporary folder";
  }
  ::close(watch);
}

}  // namespace
}  // namespace kelvo::previews
