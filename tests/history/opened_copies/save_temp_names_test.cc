// The names of save temporaries and isolated copies of a tracked file.
#include "history/opened_copies/save_temp_names.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::history {
namespace {

TEST(SaveTempNames, ASiblingHasTheStemPlusTheMarkerAndTheSameExtension) {
  struct Case {
    std::string saved, candidate;
    bool sibling;
  };
  const Case cases[] = {
      {"C:/w/poster.psd", "D:/x/poster_kelvo_new.PSD", true},  // folders not compared, extension case ignored
      {"poster.psd", "poster_kelvo_new_1712.psd", true},
      {"poster.psd", "poster_kelvo_new_.psd", false},
      {"poster.psd", "poster_kelvo_new_12a.psd", false},
      {"poster.psd", "Poster_kelvo_new.psd", false},
      {"poster.psd", "poster_kelvo_new.psb", false},
      {"poster.psd", "poster.psd", false},
      {"poster.psd", "poster_kelvo_new_1.psd.bak", false},
      {"notes", "notes_kelvo_new", true},  // both without extension
      {"notes", "notes_kelvo_new.txt", false},
      {"notes.", "notes_kelvo_new.", true},  // both with an empty extension
      {".bashrc", ".bashrc_kelvo_new", true},  // a leading dot is part of the stem
      {"a/", "a_kelvo_new", false},           // no file name
      {"..", ".._kelvo_new", false},
      {"\xFF.psd", "\xFF_kelvo_new.psd", false},
      {"art/보고서.hwp", "보고서_kelvo_new_2.HWP", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_save_temp_sibling_of(c.saved, c.candidate), c.sibling) << c.saved << " / " << c.candidate;
  }
}

TEST(SaveTempNames, ACopyMapsBackToTheFileItStandsFor) {
  struct Case {
    std::string path, source;
  };
  const Case cases[] = {
      {"art/poster_kelvo_new.psd", "art/poster.psd"},
      {"art\\poster_kelvo_new_3.psd", "art/poster.psd"},
      {"/w/poster_kelvo_new_12", "/w/poster"},
      {"/x_kelvo_new.psd", "x.psd"},  // a lone leading "/" is lost
      {"C:\\work\\poster_kelvo_new_12.psd", "C:/work/poster.psd"},
      {"poster_kelvo_new_x1.psd", "poster_kelvo_new_x1.psd"},
      {"_kelvo_new_3.psd", "_kelvo_new_3.psd"},
      {"a_kelvo_new_1_kelvo_new_2.psd", "a_kelvo_new_1.psd"},
      {"art\\poster.psd", "art\\poster.psd"},  // unchanged, backslashes kept
      {"_kelvo_new.psd", "_kelvo_new.psd"},
      {"_kelvo_new_4.psd", "_kelvo_new_4.psd"},
      {"poster_kelvo_new_.psd", "poster_kelvo_new_.psd"},
      {"poster_kelvo_new_4b.psd", "poster_kelvo_new_4b.psd"},
      {"art/", "art/"},
      {"poster_kelvo_new_7.tar.gz", "poster_kelvo_new_7.tar.gz"},  // the stem is "poster_kelvo_new_7.tar"
  };
  for (const auto& c : cases) EXPECT_EQ(source_path_for_kelvo_new_copy(c.path), c.source) << c.path;
}

}  // namespace
}  // namespace kelvo::history
