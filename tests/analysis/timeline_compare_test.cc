// Comparing versions of video-editing projects: clips added, removed, moved and
// modified, media paths in one version only, the saved operations and their cap.
#include "analysis/timeline_compare.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/timeline_project_scan.h"
#include "base/record_kit/record_io.h"

namespace kelvo::analysis {
namespace {

using nlohmann::json;

// The text after the last dot decides, so ".bak" hides the project extension. A name that is
// nothing but the extension, with or without its dot, does not count, and a backslash may separate
// directories.
TEST(TimelineCompareFile, ChosenByTheLowerCasedExtension) {
  struct Case {
    const char* name;
    bool timeline;
  } cases[] = {
      {"cut/Edit.prproj", true}, {"Edit.FCPXML", true}, {"Edit.prproj.bak", false},
      {".prproj", false},        {"prproj", false},     {"a\\b.PrProj", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_timeline_compare_file(c.name), c.timeline) << c.name;
}

// Packs text as a single gzip member, for projects that are stored compressed.
std::string timeline_gzip(const std::string& text) {
  z_stream s{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper.
  EXPECT_EQ(deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The buffer is at least as large as deflateBound asks for, so the one deflate call with
  // Z_FINISH can end the stream. With less room it would return Z_OK and the check below would
  // fail.
  std::string out(deflateBound(&s, text.size()) + 64, '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  s.avail_in = static_cast<uInt>(text.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  // Cuts off the unused rest of the buffer, which would otherwise follow the gzip member as zero
  // bytes.
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// A Premiere Pro project holding the given clip elements (each the attributes of one
// VideoClip) and media paths.
std::string premiere_project(const std::vector<std::string>& clips, const std::vector<std::string>& paths = {}) {
  std::string xml = "<?xml version=\"1.0\"?>\n<PremiereData Version=\"3\">\n";
  // The empty Clip child is read as a clip of its own, so a VideoClip written here counts twice in
  // the tests that use this project.
  for (const auto& attrs : clips) xml += "  <VideoClip " + attrs + "><Clip/></VideoClip>\n";
  for (const auto& path : paths) xml += "  <Media><PathURL>" + path + "</PathURL></Media>\n";
  return xml + "</PremiereData>\n";
}

TEST(TimelineProjectScan, TimesAttributesAndEscapes) {
  // A number with "s" is in seconds and a whole number without it is divided by 1000; fractions of
  // a millisecond are cut toward zero. So "1.5s" gives 1500, "-2500" gives -2 and "-0.0015s" gives
  // -1. Seconds too large for the result stop at INT64_MAX, while a whole number that does not fit
  // in 64 bits gives 0.
  const std::pair<std::optional<std::string>, int64_t> fcp_times[] = {
      {std::nullopt, 0}, {"", 0},          {" 3600s ", 3600000}, {"1.5s", 1500},   {"100", 0},
      {"-2500", -2},     {"1001/30000s", 0}, {"abc", 0},         {"2.5", 0},       {"-0.0015s", -1},
      {"1e3s", 1000000}, {"1e400s", INT64_MAX}, {"nans", 0},     {"99999999999999999999", 0},
  };
  for (const auto& [value, ms] : fcp_times) EXPECT_EQ(fcpxml_time_ms(value), ms) << value.value_or("(absent)");

  // Unescaping makes a single pass: "&amp;lt;" becomes "&lt;" and is not decoded again to "<". The
  // entity &apos; and an "&amp" without its semicolon stay as they are.
  EXPECT_EQ(timeline_xml_unescape("&amp;lt; &lt;b&gt; &quot;x&quot; a&#x2f;b &apos; &amp"), "&lt; <b> \"x\" a/b &apos; &amp");
  // "SubName" ends in the name searched for and must not match. The value is trimmed.
  EXPECT_EQ(timeline_xml_attribute_value(R"(<c SubName=" sub " Name="n">)", "Name"), "sub");
  EXPECT_EQ(timeline_xml_attribute_value(R"(<c Name="a &amp;amp; b">)", "Name"), "a &amp; b");
  EXPECT_EQ(timeline_xml_attribute_value(R"(<c Name="open>)", "Name"), std::nullopt);
  // The search text includes the opening quote, and the element does not matter. A value without a
  // closing quote is dropped.
  EXPECT_EQ(timeline_xml_attribute_values(R"(<a src=" x "/><b src="y&#x2f;z"/><c src="open)", "src=\""),
            (std::vector<std::string>{"x", "y/z"}));
  // An empty element gives an empty text, while an element without its end tag gives nothing.
  EXPECT_EQ(timeline_xml_element_texts("<P> a </P><P></P><P>open", "P"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(media_path_clean("  file:///Volumes/A/clip.mov "), "/Volumes/A/clip.mov");
  EXPECT_EQ(media_path_clean("file://"), "");
}

TEST(TimelineProjectScan, PremiereClipsAndTheirTimes) {
  // Two scales of time are covered: the large Start is divided by 254016000, giving 10000 ms, and
  // the small Duration by 1000, giving 5000 ms.
  const std::string text = premiere_project({R"(Name="Intro" Start="2540160000000" Duration="5000000")",
                                             R"(Start="-5000" Duration="x")", R"(Name="Big" Start="99999999999999999999")"}) +
                           "<VideoClipTrack>";
  const auto clips = timeline_clips_from_xml("prproj", text);
  // Three VideoClip elements, the track element (it begins with the same name), and
  // the three empty <Clip/> children.
  ASSERT_EQ(clips.size(), 7u);
  // The id joins name, track, start and duration, so a change to one of them gives a different id.
  EXPECT_EQ(clips[0], (TimelineClip{"Intro|VideoClip|10000|5000", "Intro", "VideoClip", "", 10000, 5000}));
  // A clip without a name is called after its element and its place among those elements, counting
  // the named ones: this is the second VideoClip. The Duration "x" is no number and gives 0.
  EXPECT_EQ(clips[1], (TimelineClip{"VideoClip-2|VideoClip|-5|0", "VideoClip-2", "VideoClip", "", -5, 0}));
  // The Start has more digits than 64 bits can hold and is read as 0.
  EXPECT_EQ(clips[2].start_ms, 0);
  EXPECT_EQ(clips[3].name, "VideoClip-4");
  // Numbering starts again at 1 for the Clip elements.
  EXPECT_EQ(clips[4].name, "Clip-1");
  EXPECT_EQ(clips[4].track, "Clip");
}

TEST(TimelineProjectScan, FinalCutClipsAssetClipsFirst) {
  // "Spine A" comes first in the document but third in the result, because asset clips are listed
  // before clips. The ref of its inner video is not taken as its media.
  const std::string text =
      R"(<fcpxml><spine><clip name="Spine A" offset="10s" duration="2s"><video ref="r9"/></clip>)"
      R"(<asset-clip name="Shot 1" ref="r1" offset="1.5s" duration="3600s"/><asset-clip offset="0s"/>)"
      R"(<clip offset="1001/30000s"/></spine></fcpxml>)";
  const auto clips = timeline_clips_from_xml("fcpxml", text);
  // An asset clip's id ends with its media reference, even an empty one. That last "|" is what
  // keeps the two unnamed clips, both "clip-2" at 0, apart.
  const std::vector<TimelineClip> want = {
      {"Shot 1|1500|3600000|r1", "Shot 1", "sequence", "r1", 1500, 3600000},
      {"clip-2|0|0|", "clip-2", "sequence", "", 0, 0},
      {"Spine A|10000|2000", "Spine A", "spine", "", 10000, 2000},
      {"clip-2|0|0", "clip-2", "spine", "", 0, 0},
  };
  EXPECT_EQ(clips, want);
}

TEST(TimelineCompare, ClipsAddedRemovedMovedAndModified) {
  // Blocks hold milliseconds, so a Start of "1000000" appears as 1000.0. A side on which the clip
  // does not exist has no times at all, which differs from a time of 0. The stats are added,
  // removed, moved, changed and media warnings, and a "modify" block counts as changed. The
  // unnamed clips keep the numbers 1 and 2 because the new one is appended after them.
  const struct {
    const char* what;
    const char* file;
    std::string before, after;
    std::vector<TimelineBlock> blocks;
    TimelineCompareStats stats;
  } cases[] = {
      {"an unnamed clip added gets the highest number", "a.prproj", premiere_project({"", ""}),
       premiere_project({"", "", ""}),
       {{"add", "VideoClip", "VideoClip-3", std::nullopt, std::nullopt, 0.0, 0.0, ""},
        {"add", "Clip", "Clip-3", std::nullopt, std::nullopt, 0.0, 0.0, ""}},
       {2, 0, 0, 0, 0}},
      {"a renamed clip is removed and added", "a.prproj", premiere_project({R"(Name="Old" Start="1000000")"}),
       premiere_project({R"(Name="New" Start="1000000")"}),
       {{"remove", "VideoClip", "Old", 1000.0, 0.0, std::nullopt, std::nullopt, ""},
        {"add", "VideoClip", "New", std::nullopt, std::nullopt, 1000.0, 0.0, ""}},
       {1, 1, 0, 0, 0}},
      {"a clip whose start changed moves", "a.prproj",
       premiere_project({R"(Name="Cut" Start="1000000" Duration="3000000")"}),
       premiere_project({R"(Name="Cut" Start="2500000" Duration="3000000")"}),
       {{"move", "VideoClip", "Cut", 1000.0, 3000.0, 2500.0, 3000.0, ""}},
       {0, 0, 1, 0, 0}},
      {"the same clip on another track is only removed", "a.prproj",
       "<AudioClip Name=\"Cut\" Start=\"1000\"/>", "<VideoClip Name=\"Cut\" Start=\"1000\"/>",
       {{"remove", "AudioClip", "Cut", 1.0, 0.0, std::nullopt, std::nullopt, ""}},
       {0, 1, 0, 0, 0}},
      {"an asset clip whose media changed moves and is modified", "a.fcpxml",
       R"(<asset-clip name="Shot" ref="r1" offset="1s" duration="2s"/>)",
       R"(<asset-clip name="Shot" ref="r2" offset="1s" duration="2s"/>)",
       {{"move", "sequence", "Shot", 1000.0, 2000.0, 1000.0, 2000.0, "r1"},
        {"modify", "sequence", "Shot", 1000.0, 2000.0, 1000.0, 2000.0, "r2"}},
       {0, 0, 1, 1, 0}},
      {"unchanged clips give nothing", "a.prproj", premiere_project({R"(Name="A")"}),
       premiere_project({R"(Name="A")"}), {}, {}},
  };
  for (const auto& c : cases) {
    const auto result = timeline_compare_result(c.file, c.before, c.after);
    ASSERT_TRUE(result) << c.what;
    EXPECT_EQ(result->blocks, c.blocks) << c.what << "\n" << kit::to_json_pretty(*result);
    EXPECT_EQ(result->stats, c.stats) << c.what;
  }
}

TEST(TimelineCompare, MediaPathsInOneVersionOnlyAreWarnedAboutEachTime) {
  const std::string before = premiere_project({}, {"file:///m/a.mov", "/m/gone.wav", "/m/gone.wav"}) +
                             "<Ref ObjectRef=\"7\"/><FilePath>/m/b.mov</FilePath>";
  const std::string after = premiere_project({}, {"/m/a.mov", "/m/new.mp4"}) + "<FilePath>file:///m/b.mov</FilePath>";
  const auto result = timeline_compare_result("edit.prproj", before, after);
  ASSERT_TRUE(result);
  // Paths missing from the newer version come first, then the new ones. A path listed twice is
  // warned about twice. The Korean messages say that the path is in the base version only, or in
  // the compared version only.
  const std::vector<TimelineMediaWarning> want = {
      {"removed_media", "/m/gone.wav", "기준 버전에만 있는 미디어 경로"},
      {"removed_media", "/m/gone.wav", "기준 버전에만 있는 미디어 경로"},
      {"removed_media", "7", "기준 버전에만 있는 미디어 경로"},
      {"added_media", "/m/new.mp4", "비교 버전에만 있는 미디어 경로"},
  };
  EXPECT_EQ(result->media_warnings, want);
  EXPECT_EQ(result->stats.media_warnings, 4u);

  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("/m/" + std::to_string(i) + ".mov");
  const auto capped = timeline_compare_result("edit.prproj", premiere_project({}), premiere_project({}, many));
  ASSERT_TRUE(capped);
  // Of 100 new paths 64 are kept, and the stats give the number kept.
  EXPECT_EQ(capped->media_warnings.size(), 64u);
  EXPECT_EQ(capped->stats.media_warnings, 64u);
}

TEST(TimelineCompare, AtMost256ClipsAreReadAndTheResultIsWrittenInKeyOrder) {
  std::vector<std::string> clips;
  for (int i = 0; i < 300; ++i) clips.push_back("Name=\"c" + std::to_string(i) + "\" Start=\"1500000\"");
  std::string after;
  // The clips are written without the Clip child that premiere_project adds, so that 300 elements
  // are 300 clips and the limit of 256 falls on them alone.
  for (const auto& attrs : clips) after += "<VideoClip " + attrs + "/>";
  const auto result = timeline_compare_result("big.prproj", "<PremiereData/>", after);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->blocks.size(), 256u);
  EXPECT_EQ(result->stats.added, 256u);
  // An added clip has null for both left times, and its empty media path is still written.
  // Operations, in contrast, leave such keys out.
  EXPECT_EQ(kit::to_json_compact(result->blocks[0]),
            R"({"kind":"add","trackLabel":"VideoClip","label":"c0","leftStartMs":null,"leftDurationMs":null,)"
            R"("rightStartMs":1500.0,"rightDurationMs":0.0,"mediaPath":""})");
  const std::string written = kit::to_json_compact(*result);
  // A search backwards from position 0 can match at the very start alone, so this checks how the
  // text begins.
  EXPECT_EQ(written.rfind(R"({"contentKind":"timeline","format":"prproj","blocks":[{"kind":"add",)", 0), 0u);
  EXPECT_NE(written.find(R"(],"mediaWarnings":[],"stats":{"added":256,"removed":0,"moved":0,"changed":0,"mediaWarnings":0}})"),
            std::string::npos);
}

TEST(TimelineCompare, CompressedProjectsAndWhatCannotBeCompared) {
  const std::string before = premiere_project({R"(Name="A")"});
  const std::string after = premiere_project({R"(Name="A")", R"(Name="B")"});
  const auto plain = timeline_compare_result("e.prproj", before, after);
  const auto packed = timeline_compare_result("e.prproj", timeline_gzip(before), timeline_gzip(after));
  ASSERT_TRUE(plain);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, *plain);
  EXPECT_EQ(packed->stats.added, 2u);  // the VideoClip B and its empty Clip child
  // The two gzip members are split inside the XML declaration, so the document comes out whole
  // only if reading goes on after the first member ends.
  const std::string two_members = timeline_gzip(before.substr(0, 20)) + timeline_gzip(before.substr(20));
  EXPECT_EQ(timeline_document_text(two_members), before);

  const std::string gz = timeline_gzip(after);
  // Taking off the last four bytes removes the length field of the gzip trailer. The packed data
  // itself is complete then, but the file is still refused. Empty and blank documents, bytes that
  // are not UTF-8 and an unknown extension give nothing either.
  const struct {
    const char* name;
    std::string before, after;
  } nothing[] = {
      {"e.prproj", before, gz.substr(0, gz.size() / 2)},
      {"e.prproj", before, gz.substr(0, gz.size() - 4)},
      {"e.prproj", before, ""},
      {"e.prproj", "", after},
      {"e.prproj", before, " \n\t "},
      {"e.prproj", before, "\xFF\xFE<"},
      {"e.xml", before, after},
  };
  // Most of these cases share one file name, so the size of the newer version is printed to tell
  // them apart.
  for (const auto& c : nothing) EXPECT_FALSE(timeline_compare_result(c.name, c.before, c.after)) << c.after.size();

  const auto empty = timeline_compare_result("e.fcpxml", "<fcpxml/>", "<fcpxml version=\"1.10\"/>");
  ASSERT_TRUE(empty) << "a project without clips still compares";
  EXPECT_TRUE(empty->blocks.empty());
  EXPECT_EQ(empty->format, "fcpxml");
  // The same pair that compares without blocks gives no operations: an empty optional, not an
  // empty list.
  EXPECT_FALSE(timeline_change_operations("e.fcpxml", "<fcpxml/>", "<fcpxml version=\"1.10\"/>"));
}

TEST(TimelineChangeOperations, BlocksThenWarningsUpToTwelve) {
  // The clip "Shot" changes both its start and its media, so it gives a "move" and a "modify". The
  // removal of "Gone" stands between them: moves and removals come first, then what is found in
  // the newer version, then the media warnings.
  const auto ops = timeline_change_operations(
      "e.fcpxml", R"(<asset-clip name="Shot" ref="r1" offset="1s"/><asset-clip name="Gone" offset="2s"/>)",
      R"(<asset-clip name="Shot" ref=" r2 " offset="3s"/><x src="file:///m/new.mov"/>)");
  ASSERT_TRUE(ops);
  ASSERT_EQ(ops->size(), 4u);
  // The move carries the older media "r1" and the modify the newer, trimmed "r2". Durations are
  // not part of an operation.
  EXPECT_EQ((*ops)[0].dump(),
            R"({"afterStartMs":3000.0,"beforeStartMs":1000.0,"kind":"move","label":"Shot","mediaPath":"r1",)"
            R"("opType":"timeline_change","schema":1,"source":"timeline_compare_save"})");
  // A removed clip has no "afterStartMs", and the empty media path is left out.
  EXPECT_EQ((*ops)[1].dump(),
            R"({"beforeStartMs":2000.0,"kind":"remove","label":"Gone","opType":"timeline_change","schema":1,)"
            R"("source":"timeline_compare_save"})");
  EXPECT_EQ((*ops)[2]["kind"], "modify");
  EXPECT_EQ((*ops)[2]["mediaPath"], "r2");
  EXPECT_EQ((*ops)[3].dump(),
            R"({"kind":"added_media","label":"비교 버전에만 있는 미디어 경로","mediaPath":"/m/new.mov",)"
            R"("opType":"timeline_change","schema":1,"source":"timeline_compare_save"})");

  std::vector<std::string> twenty, paths;
  for (int i = 0; i < 20; ++i) twenty.push_back("Name=\"n" + std::to_string(i) + "\"");
  for (int i = 0; i < 5; ++i) paths.push_back("/m/" + std::to_string(i));
  // Twenty clips and their Clip children make 40 added blocks. They use up the 12 places before
  // the five media warnings get a turn, so every operation kept is an "add".
  const auto capped = timeline_change_operations("e.prproj", "<PremiereData/>", premiere_project(twenty, paths));
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->size(), 12u);
  for (const auto& op : *capped) EXPECT_EQ(op["kind"], "add");
}

}  // namespace
}  // namespace kelvo::analysis
