// The timeline view's page queries and drill-downs through kelvo-invoke: the page's
// total and hasMore, the day and hour keys, the period scope and the full-text words.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "base/json.h"

#include "history_commands/reads/archive_invoke_fixture.h"

namespace kelvo {
namespace {

using testing::kInvokeDayMs;
using testing::kInvokeHourMs;

// A test puts its rows in with index_versions where it needs some, then calls commands by name
// with JSON arguments. Here invoked yields the answer of a call that should succeed and refusal
// the error text of one that should not, while row_ids reduces rows to their ids, so that one
// comparison covers both content and order.
class ArchiveQueryInvokeTest : public testing::ArchiveInvokeTest {};

// The expected total is the offset plus the rows returned, plus one when another row follows.
// Offset 0 with limit 1 gives 0 + 1 + 1 = 2 although three versions match, offset 2 gives 2 + 1 =
// 3, and a page past the end reports its own offset.
TEST_F(ArchiveQueryInvokeTest, PagesCountTheirTotalAsALowerBoundAndSayWhetherMoreFollow) {
  std::vector<history::LocalHistoryVersion> versions;
  // One second lies between neighbours, so newest first means p2, p1, p0.
  for (int i = 0; i < 3; ++i) versions.push_back(invoke_version("p" + std::to_string(i), kInvokeDayMs + i * 1000));
  index_versions("d", "poster.psd", versions);
  // Newer than the other three, this version would head the page if the word poster did not narrow
  // the search.
  index_versions("d", "other.psd", {invoke_version("x", kInvokeDayMs + 10'000)});

  struct Case {
    nlohmann::json params;
    std::vector<std::string> ids;
    uint32_t total;
    uint32_t offset;
    uint32_t limit;
    bool has_more;
  };
  // An absent limit and a limit of 0 both act as 1, and 1000 is cut to 500; the reply carries the
  // limit applied, not the one sent. Offset 4294967295 is the largest 32-bit value, where adding a
  // single row would wrap the total to 0.
  const std::vector<Case> cases = {
      {{{"query", "poster"}, {"offset", 0}, {"limit", 2}}, {"p2", "p1"}, 3, 0, 2, true},
      {{{"query", "poster"}, {"offset", 2}, {"limit", 2}}, {"p0"}, 3, 2, 2, false},
      {{{"query", "poster"}}, {"p2"}, 2, 0, 1, true},
      {{{"query", "poster"}, {"limit", 0}}, {"p2"}, 2, 0, 1, true},
      {{{"query", "poster"}, {"limit", 1000}}, {"p2", "p1", "p0"}, 3, 0, 500, false},
      {{{"query", "poster"}, {"offset", 4294967295u}, {"limit", 3}}, {}, 4294967295u, 4294967295u, 3, false},
      {{{"query", "nothing-like-it"}, {"offset", 7}, {"limit", 5}}, {}, 7, 7, 5, false},
  };
  for (const char* command : {"timeline_search_versions", "archive_catalog_query_versions"}) {
    for (const Case& c : cases) {
      auto page = invoked(command, {{"params", c.params}});
      SCOPED_TRACE(std::string(command) + " " + c.params.dump());
      EXPECT_EQ(row_ids(page["rows"]), c.ids);
      EXPECT_EQ(page["total"], c.total);
      EXPECT_EQ(page["offset"], c.offset);
      EXPECT_EQ(page["limit"], c.limit);
      EXPECT_EQ(page["hasMore"], c.has_more);
    }
  }
}

// The day's range takes in its last millisecond and stops before the next midnight: "last" belongs
// to 2024-05-17 and "next" does not. "seventh" lies ten days earlier, on a date whose month and
// day can be written with one digit.
TEST_F(ArchiveQueryInvokeTest, DrillDownsAcceptDayAndHourKeysOfTheirShapeOnly) {
  // 2024-05-17 09:30, 2024-05-17 23:59:59.999, 2024-05-07 12:00 and 2024-05-18 00:00.
  index_versions("d", "poster.psd",
                 {invoke_version("nine", kInvokeDayMs + 9 * kInvokeHourMs + 1'800'000),
                  invoke_version("last", kInvokeDayMs + 24 * kInvokeHourMs - 1),
                  invoke_version("seventh", kInvokeDayMs - 10 * 24 * kInvokeHourMs + 12 * kInvokeHourMs),
                  invoke_version("next", kInvokeDayMs + 24 * kInvokeHourMs)});
  struct Case {
    const char* command;
    const char* key;
    std::vector<std::string> ids;  // empty with refused
    bool refused;
  };
  // Day keys are trimmed and tolerate single digits and a plus sign, but must name a real date.
  // The hour takes exactly two characters, which is why "+9" passes as nine and "9" is refused; 24
  // is out of range, and a space cannot stand in for the T.
  const std::vector<Case> cases = {
      {"archive_catalog_drill_day_versions", " 2024-05-17 ", {"last", "nine"}, false},
      {"archive_catalog_drill_day_versions", "2024-5-7", {"seventh"}, false},
      {"archive_catalog_drill_day_versions", "+2024-05-17", {"last", "nine"}, false},
      {"archive_catalog_drill_day_versions", "2024-02-30", {}, true},
      {"archive_catalog_drill_day_versions", "2024-05", {}, true},
      {"archive_catalog_drill_day_versions", "2024/05/17", {}, true},
      {"archive_catalog_drill_hour_versions", "2024-05-17T09", {"nine"}, false},
      {"archive_catalog_drill_hour_versions", "2024-05-17T+9", {"nine"}, false},
      {"archive_catalog_drill_hour_versions", "2024-05-17T23", {"last"}, false},
      {"archive_catalog_drill_hour_versions", "2024-05-17T9", {}, true},
      {"archive_catalog_drill_hour_versions", "2024-05-17T24", {}, true},
      {"archive_catalog_drill_hour_versions", "2024-05-17 09", {}, true},
  };
  for (const Case& c : cases) {
    // The two commands name their key argument differently, so it is picked from the command's own
    // name.
    const std::string key_name = std::string(c.command).find("_day_") != std::string::npos ? "dayKey" : "hourKey";
    SCOPED_TRACE(std::string(c.command) + " '" + c.key + "'");
    if (c.refused) {
      EXPECT_EQ(refusal(c.command, {{key_name, c.key}}), "invalid_input");
    } else {
      // A drill-down answers with a bare array of rows, without the page object that the query
      // commands return.
      EXPECT_EQ(row_ids(invoked(c.command, {{key_name, c.key}})), c.ids);
    }
  }
  // A filter narrows the drill-down; its offset and limit play no part.
  auto noted = invoked("archive_catalog_drill_day_versions",
                       {{"dayKey", "2024-05-17"}, {"params", {{"filterHasNote", true}, {"limit", 1}}}});
  EXPECT_EQ(noted, nlohmann::json::array());
  auto all = invoked("archive_catalog_drill_day_versions",
                     {{"dayKey", "2024-05-17"}, {"params", {{"offset", 5}, {"limit", 1}}}});
  // An offset of 5 would skip both rows and a limit of 1 would drop "nine", so getting both shows
  // that neither was applied.
  EXPECT_EQ(row_ids(all), (std::vector<std::string>{"last", "nine"}));
}

TEST_F(ArchiveQueryInvokeTest, PeriodScopesTextWordsAndAnnotationFlagsFilterThePage) {
  auto feb = invoke_version("feb", 1707000000000);  // 2024-02-03
  feb.note = "sunset over the beach";
  auto mar = invoke_version("mar", 1710000000000);  // 2024-03-09
  mar.note = "sunset only";
  mar.tags = {"draft"};
  auto jan = invoke_version("jan", 1705000000000);  // 2024-01-11
  jan.tags = {"beach"};
  auto quoted = invoke_version("quoted", 1704100000000);  // 2024-01-01
  quoted.note = "say \"cheese\" at the beaches";
  index_versions("d", "poster.psd", {feb, mar, jan, quoted});

  // The limit is raised because the default of 1 would hide all but the newest match. The
  // parameters come in by value, so adding the limit touches just this copy.
  auto ids = [&](nlohmann::json params) {
    params["limit"] = 50;
    return row_ids(invoked("archive_catalog_query_versions", {{"params", params}})["rows"]);
  };
  using Ids = std::vector<std::string>;
  // Newest first, this is what a query returns when its condition is ignored or matches
  // everything.
  const Ids everything = {"mar", "feb", "jan", "quoted"};
  EXPECT_EQ(ids({{"periodScope", "month:2024-02"}}), Ids{"feb"});
  // Blanks are trimmed around the whole scope and again after the colon.
  EXPECT_EQ(ids({{"periodScope", " month: 2024-01 "}}), (Ids{"jan", "quoted"}));
  EXPECT_EQ(ids({{"periodScope", "month:202402"}}), everything) << "seven bytes without a hyphen: no period";
  // A scope of another kind than month is ignored and not refused.
  EXPECT_EQ(ids({{"periodScope", "week:2024-10"}}), everything);
  EXPECT_EQ(ids({{"periodScope", nullptr}}), everything);

  // Every word must occur; the words may be spread over note and tags.
  EXPECT_EQ(ids({{"query", "   sunset    beach  "}}), Ids{"feb"});
  EXPECT_EQ(ids({{"query", "sunset"}}), (Ids{"mar", "feb"}));
  EXPECT_EQ(ids({{"query", "#tags"}}), everything) << "a lone marker word adds no text condition";
  EXPECT_EQ(ids({{"query", "#메모"}}), everything);
  // Double quotes and operators are words, not full-text syntax.
  EXPECT_EQ(ids({{"query", "\"cheese"}}), Ids{"quoted"});
  // Read as an operator, OR would have returned both mar and feb.
  EXPECT_EQ(ids({{"query", "sunset OR draft"}}), Ids{}) << "OR is a word that occurs nowhere";
  EXPECT_EQ(ids({{"query", "sunset draft"}}), Ids{"mar"}) << "the words may lie in different columns";
  // The asterisk is dropped and the plain word remains, found in the note of feb and among the
  // tags of jan.
  EXPECT_EQ(ids({{"query", "beach*"}}), (Ids{"feb", "jan"})) << "no prefix search: beaches does not match";

  EXPECT_EQ(ids({{"filterHasNote", true}}), (Ids{"mar", "feb", "quoted"}));
  EXPECT_EQ(ids({{"filterHasTags", true}}), (Ids{"mar", "jan"}));
  // Requiring both would leave mar alone, the one version with a note and tags.
  EXPECT_EQ(ids({{"filterHasNote", true}, {"filterHasTags", true}}), everything)
      << "with both flags a note or tags suffice";
  // The bounds are the exact times of jan and feb, so an exclusive comparison on either side would
  // lose one of them.
  EXPECT_EQ(ids({{"filterDateFromMs", 1705000000000}, {"filterDateToMs", 1707000000000}}), (Ids{"feb", "jan"}))
      << "both bounds inclusive";
  // The upper bound is the largest unsigned 64-bit value. Turned into a signed number it would
  // become -1 and shut out every row.
  EXPECT_EQ(ids({{"filterDateToMs", 18446744073709551615ull}, {"filterDateFromMs", nullptr}}), everything);
}

TEST_F(ArchiveQueryInvokeTest, RefusesMalformedParamsBeforeAnyLookUp) {
  EXPECT_EQ(refusal("timeline_search_versions", nlohmann::json::object()),
            "invalid args `params` for command `timeline_search_versions`: command timeline_search_versions "
            "missing required key params");
  // Whole numbers must be written as such: 1.5e12 is refused although its value is integral.
  // 4294967296 is one more than a 32-bit limit can hold. A null query is refused too, unlike a
  // null periodScope or date bound.
  for (const nlohmann::json& bad : {nlohmann::json(nullptr), nlohmann::json({{"limit", -1}}),
                                    nlohmann::json({{"offset", 2.5}}), nlohmann::json({{"query", nullptr}}),
                                    nlohmann::json({{"filterHasNote", "yes"}}),
                                    nlohmann::json({{"limit", 4294967296}}),
                                    nlohmann::json({{"filterDateFromMs", -5}}),
                                    nlohmann::json({{"filterDateToMs", 1.5e12}})}) {
    // rfind with position 0 tests for a prefix, so the reason after the colon is left open here.
    EXPECT_EQ(refusal("archive_catalog_query_versions", {{"params", bad}})
                  .rfind("invalid args `params` for command `archive_catalog_query_versions`: ", 0),
              0u)
        << bad.dump();
  }
  EXPECT_EQ(refusal("archive_catalog_drill_hour_versions", {{"params", nullptr}}),
            "invalid args `hourKey` for command `archive_catalog_drill_hour_versions`: command "
            "archive_catalog_drill_hour_versions missing required key hourKey");
  // For a drill-down, null params mean no filter, whereas the query command above refuses them.
  EXPECT_EQ(invoked("archive_catalog_drill_hour_versions", {{"hourKey", "2024-05-17T09"}, {"params", nullptr}}),
            nlohmann::json::array());
}

}  // namespace
}  // namespace kelvo
