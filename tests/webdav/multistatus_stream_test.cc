// Reading a multistatus answer piece by piece gives what the whole-body parse gives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"
#include "webdav/multistatus_stream.h"

namespace kelvo::webdav {
namespace {

// Compares MultistatusStream, fed a body in pieces, with webdav_parse_multistatus on the same
// body. Entries come out of a stream in two ways: feed() appends those it can complete to the
// caller's vector, and finish() returns what the held tail still gives, so a test has to join both
// in that order before comparing. One test runs over the stored answers found in this folder, the
// others over bodies built in place, where the held bytes and the cut positions are known exactly.
std::filesystem::path stream_data_folder() {
  const char* env_root = std::getenv("KELVO_SOURCE_DIR");
  // Without the variable, three parent steps lead from tests/webdav/ and this file's name back to
  // the source root.
  const std::filesystem::path root = env_root != nullptr
                                         ? std::filesystem::path(env_root)
                                         : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
  return root / "tests/webdav/data/multistatus";
}

std::vector<PropfindEntry> streamed_in_pieces(std::string_view body, size_t piece, std::string_view request_path,
                                              std::string_view origin) {
  MultistatusStream stream(request_path, origin);
  std::vector<PropfindEntry> entries;
  // The piece size must not be zero, or a non-empty body would never be used up. The last piece
  // may be shorter, since substr stops at the end of the body.
  for (size_t at = 0; at < body.size(); at += piece) stream.feed(body.substr(at, piece), entries);
  std::vector<PropfindEntry> tail = stream.finish();
  entries.insert(entries.end(), tail.begin(), tail.end());
  return entries;
}

TEST(MultistatusStreamTest, EveryStoredAnswerInAnyPiecesParsesAsTheWholeBody) {
  // Pieces of one byte cut every closing tag; 7 and 13 bytes cut them at every offset
  // across the file; the whole body is one piece.
  size_t files = 0;
  for (const auto& item : std::filesystem::directory_iterator(stream_data_folder())) {
    if (item.path().extension() != ".xml") continue;
    ++files;
    const std::string body = kelvo::testing::slurp(item.path());
    // Both readers get the same path, so the comparison holds even for an answer that lists some
    // other folder. The server-prefix answer needs its own path for its hrefs to count as
    // children.
    const std::string request_path = item.path().filename().string().starts_with("variant_server_prefix")
                                         ? "/remote.php/dav/files/u/Photos/"
                                         : "/dav/Folder/";
    const auto whole = webdav_parse_multistatus(body, request_path, "http://127.0.0.1:8080");
    for (size_t piece : {size_t{1}, size_t{7}, size_t{13}, body.size()}) {
      SCOPED_TRACE(item.path().filename().string() + " in pieces of " + std::to_string(piece));
      EXPECT_EQ(streamed_in_pieces(body, piece, request_path, "http://127.0.0.1:8080"), whole);
    }
  }
  // Guards against a folder with few or no answers, where the loop would pass having compared next
  // to nothing.
  EXPECT_GE(files, 10u);
}

TEST(MultistatusStreamTest, OnlyTheUnparsedTailIsHeld) {
  const std::string element =
      "<D:response><D:href>/dav/Folder/a.txt</D:href><D:propstat><D:prop><D:getcontentlength>1"
      "</D:getcontentlength></D:prop></D:propstat></D:response>";
  MultistatusStream stream("/dav/Folder/", "");
  std::vector<PropfindEntry> entries;
  stream.feed("<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">", entries);
  for (int i = 0; i < 1000; ++i) stream.feed(element, entries);
  EXPECT_EQ(entries.size(), 1000u);
  // Zero also shows that the XML declaration and the multistatus opening tag fed first are not
  // kept once elements have been parsed.
  EXPECT_EQ(stream.pending_bytes(), 0u);
  // Thirty bytes end inside the href, after "/dav/Folde", so nothing can be completed and every
  // byte has to be held.
  stream.feed(element.substr(0, 30), entries);
  EXPECT_EQ(stream.pending_bytes(), 30u);
  EXPECT_TRUE(stream.finish().empty());  // an element without its closing tag gives nothing
}

TEST(MultistatusStreamTest, AnyCutIntoThreePiecesGivesTheEntriesOfTheWholeBody) {
  // Closing tags of every form, one before any opening tag (after which the stream
  // holds the rest for finish()), and an element whose closing tag follows at once.
  const std::string element =
      "<D:response><D:href>/dav/Folder/a.txt</D:href><D:propstat><D:prop><D:getcontentlength>1"
      "</D:getcontentlength></D:prop></D:propstat></D:response>";
  const std::string bodies[] = {
      "<D:multistatus xmlns:D=\"DAV:\">" + element + "<d:response><d:href>/dav/Folder/b</d:href></d:response>" +
          "<response><href>/dav/Folder/c</href></response>" + element + "</D:multistatus>",
      "<D:multistatus>" + element + "</D:response>" + element + "<response>" + element + "</D:multistatus>",
  };
  for (const std::string& body : bodies) {
    const auto whole = webdav_parse_multistatus(body, "/dav/Folder/", "");
    for (size_t first = 0; first <= body.size(); first += 3) {
      // Steps of 3 and 5 keep the number of pairs down, yet the second cut still reaches every
      // offset from 8 on, such as 11 = 6 + 5. Starting at the first cut makes the middle piece
      // empty once for each first cut, so empty input to feed() is covered too.
      for (size_t second = first; second <= body.size(); second += 5) {
        MultistatusStream stream("/dav/Folder/", "");
        std::vector<PropfindEntry> entries;
        stream.feed(std::string_view(body).substr(0, first), entries);
        stream.feed(std::string_view(body).substr(first, second - first), entries);
        stream.feed(std::string_view(body).substr(second), entries);
        std::vector<PropfindEntry> tail = stream.finish();
        entries.insert(entries.end(), tail.begin(), tail.end());
        EXPECT_EQ(entries, whole) << "cut at " << first << " and " << second;
      }
    }
  }
}

}  // namespace
}  // namespace kelvo::webdav
