// Item ids, content versions and child paths: fixed values that every process and
// every stored store depends on.
#include "webdav/items/item_identity.h"

#include <gtest/gtest.h>

#include "webdav/items/item_record.h"

namespace kelvo::webdav {
namespace {

TEST(ItemIdentityTest, ItemIdsMatchTheirKnownHashes) {
  struct Case {
    const char* parent;
    const char* id;
  };
  // Spellings of one parent must share an id: "", "/" and "//" all mean the root, and slashes
  // around "Docs" make no difference.
  for (const Case& c : {Case{"", "item_576f1de488162172"}, Case{"/", "item_576f1de488162172"},
                        Case{"//", "item_576f1de488162172"}, Case{"Docs", "item_3c15d0499baeeee9"},
                        Case{"/Docs", "item_3c15d0499baeeee9"}, Case{"/Docs/", "item_3c15d0499baeeee9"}}) {
    EXPECT_EQ(webdav_item_id(c.parent, "abc"), c.id) << "parent '" << c.parent << "'";
    EXPECT_TRUE(is_generated_item_id(webdav_item_id(c.parent, "abc")));
  }
}

TEST(ItemIdentityTest, ContentVersionsMatchTheirKnownHashes) {
  EXPECT_EQ(webdav_content_version("/abc", false, 3, 1700000000.0), "cv_bd18130229fe93c5");
  // A missing size and time still give a fixed version.
  EXPECT_EQ(webdav_content_version("/abc", false, std::nullopt, std::nullopt), "cv_689401727f076865");
  // The folder flag, the size and the time each take part.
  EXPECT_NE(webdav_content_version("/abc", true, 3, 1700000000.0), "cv_bd18130229fe93c5");
  EXPECT_NE(webdav_content_version("/abc", false, 4, 1700000000.0), "cv_bd18130229fe93c5");
  // Half a second is enough to change the version, so the time is not cut to whole seconds.
  EXPECT_NE(webdav_content_version("/abc", false, 3, 1700000000.5), "cv_bd18130229fe93c5");
}

TEST(ItemIdentityTest, ChildPathsAndCanonicalPaths) {
  struct Case {
    const char* parent;
    const char* child;
  };
  // Joining a child also collapses doubled slashes inside the parent: "a//b" gives "/a/b/abc".
  for (const Case& c : {Case{"", "/abc"}, Case{"/", "/abc"}, Case{"//", "/abc"}, Case{"Docs", "/Docs/abc"},
                        Case{"/Docs/", "/Docs/abc"}, Case{"a//b", "/a/b/abc"}}) {
    EXPECT_EQ(remote_child_path(c.parent, "abc"), c.child) << "parent '" << c.parent << "'";
  }
  struct Norm {
    const char* in;
    const char* out;
  };
  // Normalizing touches only the ends: the doubled slash inside "/a//b/" stays, and every spelling
  // of the root becomes "" rather than "/".
  for (const Norm& n : {Norm{"a/b/", "/a/b"}, Norm{"//a/b", "/a/b"}, Norm{"/", ""}, Norm{"///", ""}, Norm{"", ""},
                        Norm{"/a//b/", "/a//b"}}) {
    EXPECT_EQ(remote_path_normalize(n.in), n.out) << "path '" << n.in << "'";
  }
}

TEST(ItemIdentityTest, OnlyGeneratedFormsNameListingFiles) {
  // Besides generated ids, the root container's fixed name is accepted; the trash container's,
  // below, is not.
  for (const char* id : {"item_576f1de488162172", "NSFileProviderRootContainerItemIdentifier"}) {
    EXPECT_TRUE(is_listing_container_id(id)) << id;
  }
  // The form is "item_" and exactly 16 lower-case hex digits. The samples miss it by one thing
  // each, such as 15 or 17 digits, capitals, a "g", or a slash, which must not get into a file
  // name.
  for (const char* id : {"", "item_", "item_576F1DE488162172", "item_576f1de48816217", "item_576f1de4881621722",
                         "../item_576f1de488162172", "item_576f1de48816217/", "NSFileProviderTrashContainerItemIdentifier",
                         "item_576f1de48816217g"}) {
    EXPECT_FALSE(is_listing_container_id(id)) << id;
  }
}

}  // namespace
}  // namespace kelvo::webdav
