// Downloads into the content cache and warm-ups, against a WebDAV drive on Apache.
#include <string>

#include <gtest/gtest.h>

#include "capture/record_local_version.h"
#include "base/sha256.h"
#include "cloud_files/download_entry.h"
#include "cloud_files/queue_files.h"
#include "cloud_files/uploaded_content.h"
#include "drives/drive_seeding.h"
#include "queue_entries_support.h"
#include "webdav/items/item_identity.h"
#include "webdav/partial_download_origin.h"

namespace kelvo::cloud_files {
namespace {

using Download = QueueEntriesTest;

std::filesystem::path cache_of(const std::filesystem::path& cf, const std::string& drive, const std::string& item,
                               const std::string& name) {
  return cf / "Cache" / drive / item / name;
}

std::string bytes_of(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

TEST_F(Download, FetchesTheServersBytesIntoTheCacheWithItsEtag) {
  put_remote("Poster.psd", "layers and more layers");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Poster.psd");
  ASSERT_FALSE(item.empty());
  auto done = run(entry_of("download", drive, item));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, std::optional<std::string>(std::string(webdav::kRootContainerId)));
  const auto cache = cache_of(cf_.path(), drive, item, "Poster.psd");
  EXPECT_EQ(testing::slurp(cache), "layers and more layers");
  auto record = queue_cache_record_read(cache, "Poster.psd");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->etag, etag("Poster.psd"));
  EXPECT_EQ(record->size, 22u);
  struct stat st {};
  ASSERT_EQ(::stat(queue_cache_record_path(cache, "Poster.psd").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(queue_partial_path(cache, "Poster.psd")));
  EXPECT_NE(trace().find("[queue] download_path domainId=" + drive + " itemId=" + item + " filePath=Poster.psd"),
            std::string::npos);
}

// A file renamed in the mount is fetched from where the server holds it now: once the
// queue has moved it, from its new place (the item's id, which follows the old path,
// still names the old place in a listing taken before); while its rename still waits,
// from its old place, never from what stands at the new name.
TEST_F(Download, AFileRenamedInTheMountIsFetchedFromWhereTheServerHoldsIt) {
  put_remote("Old.psd", "the moved file");
  put_remote("Other.psd", "the file whose rename waits");
  put_remote("Next.psd", "what the server holds at the new name");
  server_->make_remote_folder(std::filesystem::path(folder_) / "Sub");
  const std::string drive = mount();
  const std::string moved = item_of(drive, "Old.psd");
  const std::string waiting = item_of(drive, "Other.psd");
  ASSERT_FALSE(moved.empty());
  ASSERT_FALSE(waiting.empty());
  std::filesystem::rename(server_->dav_folder() / folder_ / "Old.psd", server_->dav_folder() / folder_ / "Sub" / "New.psd");

  QueueEntry first = entry_of("download", drive, moved);
  first.target_path = "Sub/New.psd";
  auto done = run(first);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(testing::slurp(cache_of(cf_.path(), drive, moved, "New.psd")), "the moved file");

  QueueEntry rename = entry_of("modify", drive, waiting);
  rename.previous_path = "Other.psd";
  rename.target_path = "Next.psd";
  rename.sequence = 5;
  ASSERT_TRUE(pending_queue_json_write(root_.path(), {rename}).ok());
  QueueEntry second = entry_of("download", drive, waiting);
  second.target_path = "Next.psd";
  second.sequence = 6;
  done = run(second);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(testing::slurp(cache_of(cf_.path(), drive, waiting, "Next.psd")), "the file whose rename waits");
}

TEST_F(Download, APartialFileIsResumedWithARangeAndAnUnsatisfiableOneStartsOver) {
  const std::string body = bytes_of(5000, 'a');
  put_remote("Resume.bin", body);
  const std::string drive = mount();
  const std::string item = item_of(drive, "Resume.bin");
  const auto cache = cache_of(cf_.path(), drive, item, "Resume.bin");
  const auto partial = queue_partial_path(cache, "Resume.bin");
  const std::optional<std::string> server_etag = etag("Resume.bin");
  ASSERT_TRUE(server_etag);
  // An earlier try of this file left its first 1000 bytes, and what it came from.
  testing::put(partial, body.substr(0, 1000));
  ASSERT_TRUE(webdav::partial_download_origin_write(partial, {*server_etag, body.size(), 1000, std::nullopt},
                                                    Durability::now)
                  .ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), body);
  const std::string ranged = access("GET", "Resume.bin");
  EXPECT_NE(ranged.find("|206|"), std::string::npos) << ranged;
  EXPECT_NE(ranged.find("|bytes=1000-"), std::string::npos) << ranged;
  EXPECT_FALSE(std::filesystem::exists(webdav::partial_download_origin_path(partial)));

  // A partial file longer than the file: the server answers 416, the fetch starts at 0.
  std::filesystem::remove(cache);
  testing::put(partial, bytes_of(6000, 'z'));
  ASSERT_TRUE(webdav::partial_download_origin_write(partial, {*server_etag, std::nullopt, 6000, std::nullopt},
                                                    Durability::now)
                  .ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), body);
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_FALSE(std::filesystem::exists(webdav::partial_download_origin_path(partial)));
}

// A partial file left by a try of another version of the server's file (here its
// first bytes are of other content, recorded under another ETag), or by a try whose
// origin is not known, is never continued: the cache gets the server's file now, whole.
TEST_F(Download, APartialFileOfAnotherVersionOrUnknownOriginIsNotResumed) {
  const std::string body = bytes_of(5000, 'a');
  put_remote("Changed.bin", body);
  put_remote("Unknown.bin", body);
  const std::string drive = mount();
  struct Case {
    const char* name;
    std::optional<std::string> recorded;  // the ETag the partial file names, none: no record
    const char* status;                   // of the one GET
  };
  for (const Case& c : {Case{"Changed.bin", "\"older-version\"", "|200|"}, Case{"Unknown.bin", std::nullopt, "|200|"}}) {
    SCOPED_TRACE(c.name);
    const std::string item = item_of(drive, c.name);
    const auto cache = cache_of(cf_.path(), drive, item, c.name);
    const auto partial = queue_partial_path(cache, c.name);
    testing::put(partial, bytes_of(1000, 'Q'));
    if (c.recorded) {
      ASSERT_TRUE(webdav::partial_download_origin_write(partial, {*c.recorded, body.size(), 1000, std::nullopt},
                                                        Durability::now)
                      .ok());
    }
    ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
    EXPECT_EQ(testing::slurp(cache), body);
    auto record = queue_cache_record_read(cache, c.name);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->etag, etag(c.name));
    const std::string line = access("GET", c.name);
    EXPECT_NE(line.find(c.status), std::string::npos) << line;
    // Sent with a Range (and If-Range) only when an origin was known.
    EXPECT_EQ(line.ends_with("|bytes=1000-"), c.recorded.has_value()) << line;
  }
}

TEST_F(Download, AnItemReportedOverEightGibibytesIsRefusedAndLeavesNoFile) {
  put_remote("Huge.mov", "small really");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Huge.mov");
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                map.at(item).size = static_cast<int64_t>(kDownloadMaxBytes) + 1;
                return true;
              }).ok());
  const auto cache = cache_of(cf_.path(), drive, item, "Huge.mov");
  testing::put(queue_partial_path(cache, "Huge.mov"), "part");
  auto done = run(entry_of("download", drive, item));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "file_too_large");
  EXPECT_FALSE(std::filesystem::exists(cache));
  EXPECT_FALSE(std::filesystem::exists(queue_partial_path(cache, "Huge.mov")));
  EXPECT_NE(trace().find("download_rejected_oversize domainId=" + drive + " itemId=" + item +
                         " reportedBytes=8589934593 limitBytes=8589934592"),
            std::string::npos);
}

TEST_F(Download, AnItemNamedDotDotIsAnInvalidPathAndCreatesNothing) {
  put_remote("x.txt", "x");
  const std::string drive = mount();
  const std::string item = item_of(drive, "x.txt");
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                map.at(item).name = "..";
                return true;
              }).ok());
  auto done = run(entry_of("download", drive, item));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "invalid_path");
  EXPECT_FALSE(std::filesystem::exists(cf_.path() / "Cache"));
}

QueueEntry write_back_of(const std::string& drive, const std::string& item, const std::string& name,
                         std::optional<std::string> expected_etag, std::string contents_path) {
  QueueEntry e = entry_of("modify", drive, item);
  e.target_path = name;
  e.expected_etag = std::move(expected_etag);
  e.contents_path = std::move(contents_path);
  return e;
}

// The local history holds the server's bytes under the ETag the store names (as a
// write-back answered with a strong ETag records): the cache is filled from it and the
// server is not asked (its file, changed behind the store's back, is not what lands in
// the cache). A weak ETag is never recorded for it.
TEST_F(Download, TheLocalHistoryFillsTheCacheBeforeTheNetwork) {
  put_remote("Saved.psd", "server bytes");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Saved.psd");
  capture::RecordVersionRequest request;
  request.drive_id = drive;
  request.file_name = "Saved.psd";
  request.reason = "saved";
  request.content = std::string("the user's save");
  ASSERT_TRUE(capture::record_local_version(*env_.state, request).ok());
  const std::string sent_etag = "\"sent-15\"";
  const std::string sent_sha256 = sha256_hex("the user's save");
  EXPECT_FALSE(uploaded_content_write(cf_.path(), drive, item, {"W/" + sent_etag, sent_sha256, 15}).ok());
  ASSERT_TRUE(uploaded_content_write(cf_.path(), drive, item, {sent_etag, sent_sha256, 15}).ok());
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                map.at(item).etag = sent_etag;
                map.at(item).size = 15;
                return true;
              }).ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  const auto cache = cache_of(cf_.path(), drive, item, "Saved.psd");
  EXPECT_EQ(testing::slurp(cache), "the user's save");
  const auto record = queue_cache_record_read(cache, "Saved.psd");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->etag, sent_etag);
  EXPECT_EQ(record->size, 15u);
  EXPECT_FALSE(record->unsynced_boot);  // synced once placed, as a fetched file is
  EXPECT_FALSE(std::filesystem::exists(cache.parent_path() / ".Saved.psd.history"));
  EXPECT_NE(trace().find("fp_cache_local_delta domainId=" + drive + " itemId=" + item + " fileName=Saved.psd bytes=15"),
            std::string::npos)
      << trace();
}

// The newest local version is served as the server's content only while it is known
// to be: a version never sent, or one the server has moved on from since (another
// client's change the store learned), leaves the download to the server.
TEST_F(Download, TheLocalHistoryIsTakenOnlyWhileItHoldsTheServersContent) {
  put_remote("Local.psd", "server bytes");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Local.psd");
  const auto cache = cache_of(cf_.path(), drive, item, "Local.psd");
  const auto forget_cache = [&] {
    std::filesystem::remove(cache);
    std::filesystem::remove(queue_cache_record_path(cache, "Local.psd"));
  };

  capture::RecordVersionRequest request;
  request.drive_id = drive;
  request.file_name = "Local.psd";
  request.reason = "network_error_saved";
  request.content = std::string("history bytes");
  ASSERT_TRUE(capture::record_local_version(*env_.state, request).ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "server bytes");

  ASSERT_TRUE(run(write_back_of(drive, item, "Local.psd", etag("Local.psd"),
                                staged(drive, "Local.psd", "the user's save")))
                  .ok());
  put_remote("Local.psd", "a colleague's change");
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                map.at(item).etag = etag("Local.psd");
                map.at(item).size = 20;
                return true;
              }).ok());
  forget_cache();
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "a colleague's change");
  EXPECT_EQ(queue_cache_record_read(cache, "Local.psd")->etag, etag("Local.psd"));
  EXPECT_EQ(trace().find("fp_cache_local_delta domainId="), std::string::npos) << trace();
}

TEST_F(Download, ALargePhotoshopDocumentGetsAHeaderProbeAndATiffDoesNot) {
  std::string psb = bytes_of(60 * 1024 * 1024, 'q');
  psb.replace(0, 4, "8BPS");
  put_remote("Layout.PSB", psb);
  put_remote("Layout.tif", psb);
  const std::string drive = mount();
  ASSERT_TRUE(run(entry_of("download", drive, item_of(drive, "Layout.PSB"))).ok());
  ASSERT_TRUE(run(entry_of("download", drive, item_of(drive, "Layout.tif"))).ok());
  const std::string log = trace();
  EXPECT_NE(log.find("fp_webdav_bootstrap_header domainId=" + drive + " itemId=" + item_of(drive, "Layout.PSB") +
                     " bytes=65536 sig8BPS=true"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("fp_webdav_bootstrap_header domainId=" + drive + " itemId=" + item_of(drive, "Layout.tif")),
            std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(cache_of(cf_.path(), drive, item_of(drive, "Layout.PSB"), "Layout.PSB")),
            psb.size());
}

TEST_F(Download, ACacheFileIsServedOnlyWhileItsEtagIsTheStores) {
  put_remote("Cover.ai", "first");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Cover.ai");
  const auto cache = cache_of(cf_.path(), drive, item, "Cover.ai");
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  ASSERT_EQ(testing::slurp(cache), "first");

  // The server changes but the store still names the ETag the cache was fetched with.
  put_remote("Cover.ai", "second");
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "first");

  // The store learns another ETag: the cache file is fetched again, not returned.
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                map.at(item).etag = "\"another\"";
                map.at(item).size = 6;
                return true;
              }).ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "second");
  EXPECT_EQ(queue_cache_record_read(cache, "Cover.ai")->etag, etag("Cover.ai"));
}

// A fetched file's record ends synced (no boot), and a cache file that matches the
// store but whose record names its bytes unsynced in another boot (a crash may have
// cut them) is fetched again; one recorded unsynced in the running boot is served.
TEST_F(Download, ACacheFileUnsyncedBeforeARestartIsFetchedAgain) {
  put_remote("Sheet.ods", "the server's sheet");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Sheet.ods");
  const auto cache = cache_of(cf_.path(), drive, item, "Sheet.ods");
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  auto record = queue_cache_record_read(cache, "Sheet.ods");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->unsynced_boot, std::nullopt);
  EXPECT_EQ(record->size, 18u);

  // What a crash before the sync may leave: the bytes cut to zeros, the record unsynced.
  testing::put(cache, std::string(18, '\0'));
  CacheRecord cut = *record;
  cut.unsynced_boot = "an-earlier-boot";
  ASSERT_TRUE(queue_cache_record_write(cache, "Sheet.ods", cut).ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "the server's sheet");
  EXPECT_EQ(queue_cache_record_read(cache, "Sheet.ods")->unsynced_boot, std::nullopt);

  // Unsynced in this boot: whole in the page cache, served without a fetch.
  testing::put(cache, "kept in this boot!");
  cut.unsynced_boot = current_boot_id();
  ASSERT_TRUE(queue_cache_record_write(cache, "Sheet.ods", cut).ok());
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "kept in this boot!");
}

// A fetch that fails leaves a record that serves nothing: an empty old file at the
// cache path, of an item whose ETag and size are not known, is fetched again on the
// next try, never taken for the content.
TEST_F(Download, AFailedFetchLeavesNoEmptyStaleFileServedForAnItemWithoutEtag) {
  put_remote("Notes.txt", "");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Notes.txt");
  const auto cache = cache_of(cf_.path(), drive, item, "Notes.txt");
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  ASSERT_TRUE(std::filesystem::exists(cache));
  ASSERT_EQ(testing::slurp(cache), "");

  put_remote("Notes.txt", "written since");
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                map.at(item).etag = std::nullopt;
                map.at(item).size = std::nullopt;
                return true;
              }).ok());
  ASSERT_TRUE(update_drive_server(drive, "http://127.0.0.1:1/dav/"));
  EXPECT_FALSE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "");
  auto record = queue_cache_record_read(cache, "Notes.txt");
  ASSERT_TRUE(record);
  EXPECT_FALSE(cloud_cache_bytes_trusted(*record));

  ASSERT_TRUE(update_drive_server(drive, server_->dav_url()));
  ASSERT_TRUE(run(entry_of("download", drive, item)).ok());
  EXPECT_EQ(testing::slurp(cache), "written since");
  EXPECT_TRUE(cloud_cache_bytes_trusted(*queue_cache_record_read(cache, "Notes.txt")));
}

TEST_F(Download, AMissingFileStartsTheBackgroundListingAndFails) {
  put_remote("Gone.psd", "soon gone");
  const std::string drive = mount();
  const std::string item = item_of(drive, "Gone.psd");
  DriveSeeding* seeding = env_.state->services->find<DriveSeeding>();
  ASSERT_NE(seeding, nullptr);
  ASSERT_TRUE(seeding->wait_idle(std::chrono::seconds(60)));
  std::filesystem::remove(server_->dav_folder() / folder_ / "Gone.psd");
  auto done = run(entry_of("download", drive, item));
  ASSERT_FALSE(done.ok());
  EXPECT_EQ(done.error().message, "path_not_found");
  // The refresh lists the tree again: the item leaves the store.
  ASSERT_TRUE(seeding->wait_idle(std::chrono::seconds(60)));
  EXPECT_TRUE(item_of(drive, "Gone.psd").empty());
}

TEST_F(Download, AWarmupOfAFolderTheStoreLacksListsTheTreeThenResolvesIt) {
  server_->make_remote_folder(std::filesystem::path(folder_) / "a" / "b" / "c" / "d");
  const std::string drive = mount();
  const std::string deep = webdav::webdav_item_id("a/b/c", "d");
  // The store as before the mount's listing reached the deep folder.
  ASSERT_TRUE(webdav::items_store_modify(root_.path(), drive, [&](webdav::ItemMap& map) -> IoResult<bool> {
                return map.erase(deep) > 0;
              }).ok());
  ASSERT_TRUE(item_of(drive, "a/b/c/d").empty());
  auto done = run(entry_of("warmup", drive, deep));
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, std::optional<std::string>(deep));
  EXPECT_NE(trace().find("[queue] warmup_ok domainId=" + drive + " itemId=" + deep), std::string::npos);
}

TEST_F(Download, AWarmupWhoseKeyringFailsIsAbsorbedWithItsLine) {
  const std::string drive = mount();
  auto* memory = static_cast<MemoryCredentialBackend*>(env_.state->services->credentials.get());
  memory->fail_all(true);
  auto done = run(entry_of("warmup", drive, "item_00000000000000aa"));
  memory->fail_all(false);
  ASSERT_TRUE(done.ok()) << done.error().message;
  EXPECT_EQ(*done, std::nullopt);
  EXPECT_NE(trace().find("[queue] warmup_failed containerId=item_00000000000000aa domainId=" + drive +
                         " err=keychain_error"),
            std::string::npos)
      << trace();
}

}  // namespace
}  // namespace kelvo::cloud_files
