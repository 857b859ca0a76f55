/*
 * Runs a table of path strings through local_watcher_ignore and compares each verdict with the one
 * written beside it. One test walks the whole table and creates no files, so a new rule is covered
 * by adding rows. Ignored paths stand beside close neighbours that must stay watched and differ in
 * letter case, position or a few characters.
 */
#include "watch/ignore_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kelvo::watch {
namespace {

// The table fills these fields by position, so changing their order means changing every row.
struct IgnoreCase {
  // Starts with the number of the rule the row is about, where there is one, and is only printed
  // on failure. It is a view, so it must point at text that outlives the table, as string literals
  // do.
  std::string_view why;
  // Holds the characters after escaping: "\\" in a row is one backslash and "\r" a real carriage
  // return.
  std::string path;
  // True means the path is skipped. Case matters by rule: "cover.psd.TMP" is false while
  // "fonts/INTER.OTF" is true.
  bool ignored;
};

// One row per rule that makes a path ignored, with the near misses next to it.
const IgnoreCase kIgnoreCases[] = {
    {"1 empty path", "", true},
    {"2 .DS_Store anywhere", "art/.DS_Store", true},
    {"2 .DS_Store inside a name", "x.DS_Store.psd", true},
    {"3 node_modules anywhere", "app/node_modules/a.js", true},
    {"3 node_modules is case-sensitive", "app/Node_Modules/a.js", false},
    {"4 Synology working folder", "SynologyWorkingDirectory/a.psd", true},
    {"5 Document Fonts deeper down", "job/Document Fonts/a.psd", true},
    {"5 any letter case", "job/DOCUMENT fonts/a.psd", true},
    {"5 backslash as separator in the lower path", "job\\document fonts\\a.psd", true},
    {"6 Document Fonts as first folder", "Document Fonts/a.psd", true},
    {"5/6 folder merely ending in the words", "job/My Document Fonts/a.psd", false},
    {"5/6 first folder merely ending in the words", "MyDocument Fonts/a.psd", false},
    {"7 AppleDouble at the start", "._cover.psd", true},
    {"8 AppleDouble deeper", "art/._cover.psd", true},
    {"9 office lock", "docs/~$report.docx", true},
    {"9 tilde-dollar inside the name", "docs/a~$report.docx", false},
    {"10 .sb- in the name", "a.sb-1234-abcd", true},
    {"11 hidden name", "art/.hidden.psd", true},
    {"11 dot only in a folder", "art.v2/cover.psd", false},
    {"12 Icon and a carriage return", "art/Icon\r", true},
    {"12 Icon and several carriage returns", "Icon\r\r", true},
    {"12 Icon alone", "art/Icon", false},
    {"12 other text and a carriage return", "art/Icons\r", false},
    {"13 _tmp in the name", "cover_tmp.psd", true},
    {"14 .tmp at the end", "cover.psd.tmp", true},
    {"14 .TMP is case-sensitive", "cover.psd.TMP", false},
    {"15 .tmp. in the name", "cover.tmp.psd", true},
    {"16 ev_ with tmp", "ev_save_tmpfile", true},
    {"16 ev_ without tmp", "ev_cover.psd", false},
    {"17 .swp", "notes.txt.swp", true},
    {"17 tilde", "notes.txt~", true},
    {"17 .bak", "cover.bak", true},
    {"17 .part", "movie.mov.part", true},
    {"17 .crdownload", "movie.mov.crdownload", true},
    {"17 .download", "movie.mov.download", true},
    {"18 Adobe font list", "AdobeFnt11.lst", true},
    {"18 Adobe font list in capitals", "ADOBEFNT.LST", true},
    {"18 other list", "fonts.lst", false},
    {"19 font extension", "fonts/Inter.ttf", true},
    {"19 font extension in capitals", "fonts/INTER.OTF", true},
    {"19 woff2", "web/inter.woff2", true},
    {"19 a name that is just woff", "woff", true},
    {"19 dfont", "Helvetica.dfont", true},
    {"19 font word before the last dot", "inter.ttf.psd", false},
    {"19 longer extension", "inter.woff22", false},
    {"20 program storage", "_kelvo/cover.psd/history.json", true},
    {"20 history index", "history/history_index.json", true},
    {"21 Figma snapshot", "figma/board.fig.json", true},
    {"21 Figma preview name", "20240101-1200-preview3", true},
    {"22 a restore's temporary", "art/cover.restore-tmp.4242.1765000000000", true},
    {"22 a restore's temporary of a name without extension", "Makefile.restore-tmp.7.1", true},
    {"22 content rebuilt into a restore's temporary", "cover.restore-tmp.4242.tmp.4242.1765000000001.3", true},
    {"22 a word like the restore's, other digits after it", "cover.restore-tmp.4242.1765000000000.psd", false},
    {"22 a letter among the restore's digits", "cover.restore-tmp.42a2.1765000000000", false},
    {"22 the restore's word without a stem", "restore-tmp.4242.1765000000000", false},
    {"Photoshop document in capitals", "art/COVER.PSD", false},
    {"ordinary nested file", "clients/acme/2024/cover final.psd", false},
    {"ordinary name holding history", "history of art.psd", false},
    {"ending in a slash: empty name, path rules only", "art/", false},
    {"ending in a slash under the storage", "_kelvo/", true},
    {"ending in a slash under Document Fonts", "Document Fonts/", true},
};

// A row proves only the verdict, not which rule gave it. The rebuilt restore temporary under rule
// 22 also contains ".tmp.", the text of rule 15, so it could stay ignored even if rule 22 broke.
TEST(LocalWatcherIgnore, DecidesEachRuleAndItsNearMisses) {
  for (const IgnoreCase& c : kIgnoreCases) {
    // EXPECT rather than ASSERT lets the rows after a failing one still run. The quotes make the
    // empty path visible in the message.
    EXPECT_EQ(local_watcher_ignore(c.path), c.ignored) << c.why << ": \"" << c.path << "\"";
  }
}

}  // namespace
}  // namespace kelvo::watch
