// The paged search's full-text plans against the statement the search has always run
// (the filter's "version_id IN (full-text matches)" form, ordered by time alone): on
// an archive with many versions of one time, ids whose order differs from their
// insertion order, rows moved by a delete and re-insert, common, rare, absent and
// two-word queries, under every filter, page size and offset, each plan returns the
// same rows in the same order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/archive_filter.h"
#include "archive/archive_records.h"
#include "archive/archive_version_queries.h"
#include "archive_query_fixture.h"

namespace kelvo::archive {
namespace {

using history::LocalHistoryVersion;
using kelvo::testing::kArchiveDay0Ms;
using kelvo::testing::kArchiveHourMs;

class ArchiveSearchPlansTest : public kelvo::testing::ArchiveQueryTest {
 protected:
  // 120 versions over six files, their times drawn from five hours (many ties), their
  // ids a permutation of the insertion order; every fourth note names "feedback" and
  // "spacing", one version alone says "zebra"; a few pinned or tagged.
  void archive_tied_versions() {
    const char* files[] = {"Client/logo_main.psd", "Client/poster.psd", "Client/Logo small.psd",
                           "Print/cover.psd",      "Print/badge.psd",   "Web/logo-web.psd"};
    for (int f = 0; f < 6; ++f) {
      std::vector<LocalHistoryVersion> versions;
      for (int i = 0; i < 20; ++i) {
        const int n = f * 20 + i;
        char id[16];
        std::snprintf(id, sizeof id, "id_%03d", (n * 53) % 120);  // 53 is prime to 120
        LocalHistoryVersion v = archive_version(id, kArchiveDay0Ms + ((n * 7) % 5) * kArchiveHourMs);
        if (n % 4 == 0) v.note = "client feedback: adjust the spacing";
        if (n == 77) v.note = "the zebra print";
        if (n % 9 == 0) v.tags = {"client"};
        if (n % 11 == 0) v.pinned = true;
        if (n % 3 == 0) v.reason = "auto_saved";
        versions.push_back(std::move(v));
      }
      archive_versions("d1", files[f], versions);
    }
    // Deleted and written again: these rows (and their full-text rows) move to new rowids.
    {
      auto session = open_archive_session(state_);
      ASSERT_TRUE(session.ok());
      for (const char* id : {"id_000", "id_053", "id_099"}) {
        auto deleted = timeline_archive_delete_version(session->conn, id);
        ASSERT_TRUE(deleted.ok() && *deleted) << id;
      }
    }
    archive_one("d1", "Client/poster.psd", archive_version("id_000", kArchiveDay0Ms + 2 * kArchiveHourMs));
    LocalHistoryVersion moved = archive_version("id_053", kArchiveDay0Ms + 4 * kArchiveHourMs);
    moved.note = "feedback on spacing";
    archive_one("d1", "Web/logo-web.psd", moved);
    archive_one("d1", "Print/cover.psd", archive_version("id_099", kArchiveDay0Ms));
  }

  // The version ids the search's original statement returns.
  std::vector<std::string> original_ids(const ArchiveCatalogQueryParams& params, uint32_t limit, uint32_t offset) {
    std::string sql = kArchiveVersionSelect;
    sql += " WHERE 1=1";
    std::vector<SqlValue> values;
    timeline_archive_filter_sql(params, sql, values);
    sql += " ORDER BY v.ts_ms DESC LIMIT ? OFFSET ?";
    values.emplace_back(static_cast<int64_t>(limit));
    values.emplace_back(static_cast<int64_t>(offset));
    auto session = open_archive_session(state_);
    EXPECT_TRUE(session.ok());
    auto stmt = SqliteStatement::prepare(session->conn.handle(), sql);
    EXPECT_TRUE(stmt.ok()) << stmt.error().message;
    bind_sql_values(*stmt, 1, values);
    std::vector<std::string> ids;
    for (;;) {
      auto more = stmt->step();
      EXPECT_TRUE(more.ok());
      if (!more.ok() || !*more) return ids;
      ids.push_back(read_archive_version_row(*stmt).version_id);
    }
  }

  std::vector<std::string> planned_ids(const ArchiveCatalogQueryParams& params, uint32_t limit, uint32_t offset,
                                       TextMatchPlan plan) {
    auto rows = timeline_archive_query_versions(state_, params, limit, offset, plan);
    EXPECT_TRUE(rows.ok()) << rows.error().message;
    std::vector<std::string> ids;
    if (rows.ok()) {
      for (const auto& row : *rows) ids.push_back(row.version_id);
    }
    return ids;
  }
};

TEST_F(ArchiveSearchPlansTest, EveryPlanReturnsTheOriginalRowsInTheOriginalOrder) {
  archive_tied_versions();
  struct Filter {
    const char* name;
    ArchiveCatalogQueryParams params;
  };
  std::vector<Filter> filters;
  filters.push_back({"none", {}});
  {
    ArchiveCatalogQueryParams p;
    p.filter_date_from_ms = kArchiveDay0Ms + kArchiveHourMs;
    p.filter_date_to_ms = kArchiveDay0Ms + 3 * kArchiveHourMs;
    filters.push_back({"time window", p});
  }
  {
    ArchiveCatalogQueryParams p;
    p.filter_has_note = true;
    filters.push_back({"has note", p});
  }
  {
    ArchiveCatalogQueryParams p;
    p.filter_has_note = true;
    p.filter_has_tags = true;
    filters.push_back({"note or tags", p});
  }
  {
    ArchiveCatalogQueryParams p;
    p.period_scope = "2025-03-09T02";
    filters.push_back({"one hour", p});
  }
  // Common (file names), every version (a reason word), a case-folded word, two words
  // of notes, one version, a word no row holds, a prefix that is no word, an id.
  const char* queries[] = {"logo", "saved", "LOGO", "feedback spacing", "zebra", "nothing", "sav", "client logo",
                           "id_053"};
  const std::pair<uint32_t, uint32_t> pages[] = {{200, 0}, {1, 0}, {6, 0}, {6, 6}, {51, 3}, {5, 17}, {10, 500}};
  const TextMatchPlan plans[] = {TextMatchPlan::automatic, TextMatchPlan::fetch_matches,
                                 TextMatchPlan::walk_with_hit_set, TextMatchPlan::walk_probing};
  size_t nonempty = 0;
  for (const auto& filter : filters) {
    for (const char* query : queries) {
      ArchiveCatalogQueryParams params = filter.params;
      params.query = query;
      for (const auto& [limit, offset] : pages) {
        const auto original = original_ids(params, limit, offset);
        if (!original.empty()) ++nonempty;
        for (TextMatchPlan plan : plans) {
          EXPECT_EQ(planned_ids(params, limit, offset, plan), original)
              << "filter " << filter.name << ", query " << query << ", limit " << limit << ", offset " << offset
              << ", plan " << static_cast<int>(plan);
        }
      }
    }
  }
  // The table did exercise rows (a broken fixture returning nothing proves nothing).
  EXPECT_GT(nonempty, 100u);
  ArchiveCatalogQueryParams logo;
  logo.query = "logo";
  EXPECT_EQ(original_ids(logo, 200, 0).size(), 59u);  // three files of 20, less id_000 moved away
}

TEST_F(ArchiveSearchPlansTest, TiesKeepTheirOrderAcrossPageBoundaries) {
  archive_tied_versions();
  ArchiveCatalogQueryParams params;
  params.query = "saved";  // every version
  std::vector<std::string> paged;
  for (uint32_t offset = 0; offset < 130; offset += 7) {
    auto page = planned_ids(params, 7, offset, TextMatchPlan::walk_probing);
    paged.insert(paged.end(), page.begin(), page.end());
  }
  EXPECT_EQ(paged, original_ids(params, 200, 0));
  EXPECT_EQ(paged.size(), 120u);
}

}  // namespace
}  // namespace kelvo::archive
