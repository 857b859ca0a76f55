// Comparisons, restore sessions and previews against the stand-in hub and its image
// host.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "hub/figma_previews.h"
#include "hub/figma_sessions.h"
#include "hub_fixture.h"

namespace kelvo::testing {
namespace {

class FigmaSessionTest : public HubTest {};

TEST_F(FigmaSessionTest, CompareSendsTheNullsInKeyOrderAndFillsTheComparison) {
  auto c = hub::figma_compare_versions(*state_, " K1 ", std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(c.ok()) << c.error();
  // The file key is trimmed but the version ids are not: " v1 " must arrive with its blanks, as
  // the second body below shows.
  ASSERT_TRUE(hub::figma_compare_versions(*state_, "K1", " v1 ", "v2", "1:2").ok());
  const auto requests = sent();
  ASSERT_EQ(requests.size(), 2u);
  // Absent ids are written as null and not left out. The keys are sorted by name, so renderNodeId
  // stands before rightVersionId although it is the last argument of the call.
  EXPECT_EQ(requests[0].body, R"({"fileKey":"K1","leftVersionId":null,"renderNodeId":null,"rightVersionId":null})");
  EXPECT_EQ(requests[1].body, R"({"fileKey":"K1","leftVersionId":" v1 ","renderNodeId":"1:2","rightVersionId":"v2"})");
  // The record has a key order of its own, starting with ok and source, unlike the sorted request
  // body.
  EXPECT_EQ(hub::figma_compare_to_json(*c),
            R"({"ok":true,"source":"figma","fileKey":"K1","fileName":"Poster","leftVersionId":null,)"
            R"("rightVersionId":null,"semanticOps":[{"kind":"update","nodeId":"1:2","label":"Title","nodeType":null,)"
            R"("changeKind":"text"}],"renderPngUrl":"https://img.example/r.png","webUrl":null,"restoreHint":null})");
  EXPECT_EQ(hub::figma_compare_versions(*state_, "K1", std::string(513, 'v'), std::nullopt, std::nullopt).error(),
            "invalid_input");
  // Still the two requests from above, so the 513-character id was refused before sending.
  EXPECT_EQ(sent().size(), 2u);
}

TEST_F(FigmaSessionTest, CompareAnswersFallToTheirDefaults) {
  const std::string op = R"({"kind":"a","nodeId":"1","label":"L","changeKind":"c"})";
  // Each field falls to its default alone: the string "true" is not a boolean and gives false, and
  // the number 5 as source gives figma. The operations stand or fall together: in the first row
  // three good ones are dropped because the fourth has no label, and a nodeType of 3 empties the
  // list too. An operation may also be an array in the order kind, nodeId, label, nodeType,
  // changeKind, and an unknown key such as x is ignored.
  const struct {
    std::string answer;
    std::string expected;
  } cases[] = {
      {R"({"ok":"true","source":"","semanticOps":[)" + op + "," + op + "," + op + R"(,{"kind":"a","nodeId":"1","changeKind":"c"}],"render":"x"})",
       R"({"ok":false,"source":"","fileKey":"","fileName":"","leftVersionId":null,"rightVersionId":null,"semanticOps":[],)"
       R"("renderPngUrl":null,"webUrl":null,"restoreHint":null})"},
      {R"({"source":5,"semanticOps":[["a","1","L",null,"c"],{"kind":"a","nodeId":"1","label":"L","changeKind":"c","x":1}],"render":{}})",
       R"({"ok":false,"source":"figma","fileKey":"","fileName":"","leftVersionId":null,"rightVersionId":null,"semanticOps":[)"
       R"({"kind":"a","nodeId":"1","label":"L","nodeType":null,"changeKind":"c"},{"kind":"a","nodeId":"1","label":"L","nodeType":null,"changeKind":"c"}],)"
       R"("renderPngUrl":null,"webUrl":null,"restoreHint":null})"},
      {R"({"semanticOps":[{"kind":"a","nodeId":"1","label":"L","nodeType":3,"changeKind":"c"}],"leftVersionId":"v"})",
       R"({"ok":false,"source":"figma","fileKey":"","fileName":"","leftVersionId":"v","rightVersionId":null,"semanticOps":[],)"
       R"("renderPngUrl":null,"webUrl":null,"restoreHint":null})"},
      {"[1,2]",
       R"({"ok":false,"source":"figma","fileKey":"","fileName":"","leftVersionId":null,"rightVersionId":null,"semanticOps":[],)"
       R"("renderPngUrl":null,"webUrl":null,"restoreHint":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    stand_in_.set_hub_answer("POST /api/desktop/figma/compare", 200, c.answer);
    auto got = hub::figma_compare_versions(*state_, "K1", std::nullopt, std::nullopt, std::nullopt);
    // A wrong shape is still a success, even the array [1,2]. Only text that does not parse as
    // JSON becomes an error, as checked after the loop.
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(hub::figma_compare_to_json(*got), c.expected);
  }
  // Not JSON: the Figma family's code.
  stand_in_.set_hub_answer("POST /api/desktop/figma/compare", 200, "<html>");
  EXPECT_EQ(hub::figma_compare_versions(*state_, "K1", std::nullopt, std::nullopt, std::nullopt).error(),
            "figma_hub_unavailable");
}

TEST_F(FigmaSessionTest, ARestoreSessionEncodesTheIdAndHandsTheTokenOn) {
  auto s = hub::figma_restore_session_create(*state_, " a/b c ");
  ASSERT_TRUE(s.ok()) << s.error();
  // The record carries the id trimmed but not encoded; the encoding belongs to the request path
  // only.
  EXPECT_EQ(hub::figma_restore_session_to_json(*s),
            R"({"ok":true,"restoreToken":"restore-secret","expiresInSec":600,"fileKey":"K1","fileName":"Poster",)"
            R"("cloudVersionId":"a/b c"})");
  ASSERT_EQ(sent().size(), 1u);
  // The slash becomes %2F so that the id stays one path segment. The outer blanks are gone, and
  // the inner one is sent as %20.
  EXPECT_EQ(sent()[0].target, "/api/desktop/figma/archive/a%2Fb%20c");
  EXPECT_EQ(sent()[0].body, "{}");
  EXPECT_EQ(hub::figma_restore_session_create(*state_, " \t ").error(), "cloudVersionId_required");
  EXPECT_EQ(sent().size(), 1u);
  // Only a whole number that is not negative is taken, and 0 is kept as a real value. Everything
  // else gives 900, including 1e3: its value is whole, but JSON parsing reads that spelling as a
  // floating-point number.
  const struct {
    std::string expires;
    uint64_t expected;
  } cases[] = {{"0", 0}, {"-5", 900}, {"12.5", 900}, {"\"60\"", 900}, {"null", 900}, {"1e3", 900}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires);
    // The text of the row is spliced in unquoted, so its exact spelling reaches the parser.
    stand_in_.set_hub_answer("POST /api/desktop/figma/archive/cv", 200, R"({"ok":true,"expiresInSec":)" + c.expires + "}");
    auto got = hub::figma_restore_session_create(*state_, "cv");
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->expires_in_sec, c.expected);
    // The answer names no version id, so this one comes from the call's argument.
    EXPECT_EQ(got->cloud_version_id, "cv");
  }
  stand_in_.set_hub_answer("POST /api/desktop/figma/archive/cv", 200, "not json");
  EXPECT_EQ(hub::figma_restore_session_create(*state_, "cv").error(), "figma_hub_unavailable");
}

// Adds a builder for lookup answers and a view of the lookups made, which the tests below use to
// tell a lookup from an image fetch.
class FigmaPreviewTest : public HubTest {
 protected:
  std::string preview(bool ok, const std::optional<std::string>& url) {
    nlohmann::json p = {{"ok", ok}, {"archiveStatus", "archived"}};
    // Without an address the key is left out, not written as null.
    if (url) p["previewUrl"] = *url;
    return p.dump();
  }
  // Gives the targets as sent, still encoded and in order of arrival. Image fetches have another
  // path and do not count here.
  std::vector<std::string> looked_up() const {
    std::vector<std::string> out;
    for (const auto& r : sent("/api/desktop/figma/preview")) out.push_back(r.target);
    return out;
  }
};

TEST_F(FigmaPreviewTest, ALookupEncodesItsQueryAndFillsThePreview) {
  stand_in_.set_figma_preview("a:b/c", 200, R"({"ok":true,"previewUrl":"https://p","renderPngUrl":"x"})");
  auto p = hub::figma_preview_get(*state_, " K 1 ", " a:b/c ");
  ASSERT_TRUE(p.ok()) << p.error();
  // renderPngUrl repeats previewUrl: the answer's own "x" under that name is not used. Both ids
  // appear trimmed, with the inner blank of "K 1" kept.
  EXPECT_EQ(hub::figma_preview_to_json(*p),
            R"({"ok":true,"fileKey":"K 1","versionId":"a:b/c","previewUrl":"https://p","renderPngUrl":"https://p",)"
            R"("archiveStatus":null,"restoreTier":null})");
  EXPECT_EQ(looked_up(), (std::vector<std::string>{"/api/desktop/figma/preview?fileKey=K%201&versionId=a%3Ab%2Fc"}));
  EXPECT_EQ(hub::figma_preview_get(*state_, " ", "v").error(), "fileKey_and_versionId_required");
  stand_in_.set_figma_preview("v", 404, "not json");
  EXPECT_EQ(hub::figma_preview_get(*state_, "K1", "v").error(), "figma_hub_unavailable");
  // A fileKey in the answer is kept over the K1 asked with. A renderPngUrl alone fills nothing,
  // since the field is taken from previewUrl.
  stand_in_.set_figma_preview("v", 200, R"({"renderPngUrl":"x","fileKey":""})");
  auto bare = hub::figma_preview_get(*state_, "K1", "v");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->file_key, "");
  EXPECT_EQ(bare->render_png_url, std::nullopt);
}

TEST_F(FigmaPreviewTest, TheCandidatesAreTriedInOrderUntilOneIsFound) {
  const std::string stamped = "figma:K1:V7:1767312000000";
  stand_in_.add_image("p.png", "PNGDATA");
  stand_in_.set_figma_preview("figma:K1:V7", 200, preview(true, stand_in_.image_url("p.png")));
  auto image = hub::figma_preview_png_base64(*state_, "K1", stamped, std::nullopt, {});
  ASSERT_TRUE(image.ok()) << image.error();
  EXPECT_EQ(*image, base64_encode("PNGDATA"));
  // From figma:K1:V7:1767312000000 come three candidates in this order: the id as given, the bare
  // V7, and the id without its stamp.
  EXPECT_EQ(looked_up(), (std::vector<std::string>{
                             "/api/desktop/figma/preview?fileKey=K1&versionId=figma%3AK1%3AV7%3A1767312000000",
                             "/api/desktop/figma/preview?fileKey=K1&versionId=V7",
                             "/api/desktop/figma/preview?fileKey=K1&versionId=figma%3AK1%3AV7"}));
  // Only the prefix with the file key and the stamp at the end are cut, so a colon inside the
  // version id survives. Without a stamp, as in the next line, the id is returned whole.
  EXPECT_EQ(hub::figma_version_id_candidate("figma:K1:A:B:1767312000000"), "A:B");
  EXPECT_EQ(hub::figma_version_id_candidate("figma:K1:V7"), "figma:K1:V7");
  EXPECT_EQ(hub::figma_version_id_strip_stamp("12345:1767312000000"), "12345");
  // Nine digits are not taken for a stamp, while the thirteen digits in the line above are.
  EXPECT_EQ(hub::figma_version_id_strip_stamp("12345:123456789"), "12345:123456789");
}

TEST_F(FigmaPreviewTest, TheCallersAddressComesFirstAndItsFailureIsSilent) {
  stand_in_.add_image("direct.png", "DIRECT");
  auto direct = hub::figma_preview_png_base64(*state_, "K1", "V1", " " + stand_in_.image_url("direct.png") + " ", {});
  ASSERT_TRUE(direct.ok()) << direct.error();
  EXPECT_EQ(*direct, base64_encode("DIRECT"));
  // An address that works makes the lookup needless, so the hub is not asked.
  EXPECT_TRUE(looked_up().empty());
  // An ftp address and a missing image go on to the lookups; the duplicate candidate once.
  for (const std::string& url : {std::string("ftp://example.com/p.png"), stand_in_.image_url("missing.png")}) {
    SCOPED_TRACE(url);
    const size_t before = looked_up().size();
    // V1 is given three times, once with blanks, and after trimming it is looked up once. The
    // error is the lookup's own; the failed address is not mentioned.
    EXPECT_EQ(hub::figma_preview_png_base64(*state_, "K1", "V1", url, {"V1", " V1 "}).error(), "snapshot_not_found");
    EXPECT_EQ(looked_up().size(), before + 1);
  }
}

TEST_F(FigmaPreviewTest, ALookupsAnswerDecidesWhatIsMissing) {
  stand_in_.add_image("ok.png", "IMG");
  stand_in_.set_figma_preview("A", 200, preview(false, stand_in_.image_url("ok.png")));
  // The address decides, not the ok flag: an answer with ok false still gives its image.
  EXPECT_EQ(*hub::figma_preview_png_base64(*state_, "K1", "A", std::nullopt, {}), base64_encode("IMG"));
  stand_in_.set_figma_preview("B", 200, preview(false, std::nullopt));
  EXPECT_EQ(hub::figma_preview_png_base64(*state_, "K1", "B", std::nullopt, {}).error(), "preview_not_ready");
  stand_in_.set_figma_preview("C", 200, preview(true, stand_in_.image_url("gone.png")));
  // An address was given here, but its image cannot be fetched. That is told apart from B, where
  // the hub had no address yet.
  EXPECT_EQ(hub::figma_preview_png_base64(*state_, "K1", "C", std::nullopt, {}).error(), "preview_url_missing");
  stand_in_.set_figma_preview("D", 401, "");
  // X is unknown and the search goes on to D, whose 401 then decides the result in place of
  // snapshot_not_found.
  EXPECT_EQ(hub::figma_preview_png_base64(*state_, "K1", "X", std::nullopt, {"D"}).error(), "figma_not_connected");
  // Seventeen equal candidates would shrink to one lookup, yet they are refused, so the count is
  // taken before duplicates are dropped.
  EXPECT_EQ(hub::figma_preview_png_base64(*state_, "K1", "V", std::nullopt, std::vector<std::string>(17, "c")).error(),
            "invalid_input");
}

TEST_F(FigmaPreviewTest, AnImageIsTakenUpToItsCapAndNeverWithCredentials) {
  stand_in_.add_image("cap.png", std::string(hub::kPreviewImageCap, 'x'));
  stand_in_.add_image("over.png", std::string(hub::kPreviewImageCap + 1, 'x'));
  stand_in_.add_image("empty.png", "");
  auto at_cap = hub::figma_preview_png_download(*state_, stand_in_.image_url("cap.png"));
  ASSERT_TRUE(at_cap.ok()) << at_cap.error();
  // Padded base64 gives four characters for each started group of three bytes. With integer
  // division, 10 bytes would give (10 + 2) / 3 * 4 = 16.
  EXPECT_EQ(at_cap->size(), (hub::kPreviewImageCap + 2) / 3 * 4);
  // One byte over the cap fails the download; the image is not cut to size.
  EXPECT_FALSE(hub::figma_preview_png_download(*state_, stand_in_.image_url("over.png")).ok());
  EXPECT_FALSE(hub::figma_preview_png_download(*state_, stand_in_.image_url("empty.png")).ok());
  // Plain http only to this machine; the scheme in any case.
  EXPECT_FALSE(hub::figma_preview_png_download(*state_, "http://images.example.com/p.png").ok());
  std::string upper = stand_in_.image_url("cap.png");
  upper.replace(0, 4, "HTTP");
  EXPECT_TRUE(hub::figma_preview_png_download(*state_, upper).ok());
  // A redirect is not followed.
  stand_in_.intercept([this](const httplib::Request& req, httplib::Response& res) {
    // Other paths return false and are answered as usual.
    if (req.path != "/images/moved.png") return false;
    res.status = 302;
    // Points at an image known to download, so following the redirect would show as a success.
    res.set_header("Location", stand_in_.image_url("cap.png"));
    return true;
  });
  const size_t gets = stand_in_.image_gets();
  EXPECT_FALSE(hub::figma_preview_png_download(*state_, stand_in_.image_url("moved.png")).ok());
  // An unchanged count shows that cap.png was not fetched through the redirect.
  EXPECT_EQ(stand_in_.image_gets(), gets);
}

}  // namespace
}  // namespace kelvo::testing
