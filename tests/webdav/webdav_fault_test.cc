// The WebDAV operations against a loopback server that misbehaves on purpose.
#include <chrono>
#include <filesystem>

#include "support/temp_folder.h"
#include "support/test_files.h"
#include "webdav/fault_server.h"
#include "webdav/partial_download_origin.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_namespace.h"
#include "webdav/webdav_request.h"
#include "webdav/webdav_transfers.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::FaultServer;
using kelvo::testing::slurp;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "alice";
constexpr const char* kPass = "pw";

class WebdavFaultTest : public ::testing::Test {
 protected:
  // One second keeps the tests that wait for a stalled server short.
  // MemoryReadsAreCappedByDeclaredAndByReadLength raises it again for its own reason.
  void SetUp() override { set_webdav_timeout_for_testing(std::chrono::milliseconds(1000)); }
  void TearDown() override {
    // Both overrides are set through free functions and so outlive the fixture object. Without
    // this reset they would carry over into whatever test runs next in the process.
    set_webdav_timeout_for_testing(std::nullopt);
    set_webdav_memory_cap_for_testing(std::nullopt);
  }
  // The tests register their handlers before this call and take url() after it.
  void start() { ASSERT_TRUE(server_.start()) << "the loopback server did not start"; }
  std::string url() const { return server_.origin() + "/"; }

  FaultServer server_;
  kelvo::testing::TempFolder local_;
};

TEST_F(WebdavFaultTest, EveryRequestCarriesBasicCredentials) {
  server_.http().Get("/f", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", "application/octet-stream");
  });
  start();
  ASSERT_TRUE(webdav_get_bytes(url(), "/", "f", kUser, kPass).ok());
  // An empty user and password still produce an Authorization header, the encoded form of a lone
  // colon, rather than no header.
  ASSERT_TRUE(webdav_get_bytes(url(), "/", "f", "", "").ok());
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "Basic YWxpY2U6cHc=");  // alice:pw
  EXPECT_EQ(requests[1].header("Authorization"), "Basic Og==");          // ":"
  EXPECT_EQ(requests[0].header("Accept"), "*/*");
  EXPECT_FALSE(requests[0].has_header("User-Agent"));
  // The client does not offer to take compressed answers, which fits its refusal of them in
  // CompressedAnswersAreRefused.
  EXPECT_FALSE(requests[0].has_header("Accept-Encoding"));
}

TEST_F(WebdavFaultTest, AStalledAnswerTimesOutAndARefusedConnectionFails) {
  server_.http().Get("/stall", [this](const httplib::Request&, httplib::Response& res) {
    // The handler sends nothing, not even a status line, until release() is called, so the client
    // can only end the call by its own timeout of one second.
    server_.wait_released();
    res.set_content("late", "text/plain");
  });
  start();
  const auto begin = Clock::now();
  auto stalled = webdav_get_bytes(url(), "/", "stall", kUser, kPass);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().message, "timeout");
  EXPECT_EQ(stalled.error().kind, IoErrorKind::timed_out);
  // The bound is deliberately wide. It shows that the timeout ended the wait without failing on a
  // slow machine.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));
  // Lets the waiting handler finish, since the client has already given up on its answer.
  server_.release();

  // A port nobody listens on.
  FaultServer closed;
  ASSERT_TRUE(closed.start());
  // The server is started first so that it gets a real port, and its URL is saved before stop().
  // The port is then one that was free a moment ago and no longer answers.
  const std::string closed_url = closed.origin() + "/";
  closed.http().stop();
  auto refused = webdav_head(closed_url, "/", "x", kUser, kPass);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "connection_failed");
}

TEST_F(WebdavFaultTest, ABodyThatStallsFailsAndKeepsThePartialDownload) {
  server_.http().Get("/slow.bin", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/octet-stream",
                             [this](size_t offset, size_t, httplib::DataSink& sink) {
                               // The answer declares 100 bytes. The first call writes ten and
                               // returns true, so httplib calls again with offset 10, and that
                               // second call blocks with 90 bytes still owed.
                               if (offset == 0) {
                                 sink.write("0123456789", 10);
                                 return true;
                               }
                               server_.wait_released();
                               return false;
                             });
  });
  start();
  const auto target = local_.path() / "slow.bin";
  auto r = webdav_download_to_file(url(), "/", "slow.bin", kUser, kPass, target, 0);
  ASSERT_FALSE(r.ok());
  // A stall inside the body gives connection_failed, while a stall before any answer gives
  // "timeout" in the test above. The ten bytes that did arrive stay under the partial path and not
  // under the target name, so a later call can resume at offset 10.
  EXPECT_EQ(r.error().message, "connection_failed");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_EQ(slurp(webdav_partial_download_path(target)), "0123456789");
  EXPECT_EQ(webdav_partial_download_size(target), 10u);
}

TEST_F(WebdavFaultTest, ATruncatedBodyFailsAndLeavesNothingBehind) {
  server_.http().Get("/short.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100, "application/octet-stream",
                             [](size_t, size_t, httplib::DataSink& sink) {
                               // Forty of the 100 declared bytes are sent, and returning false
                               // makes httplib drop the connection. The client thus sees an early
                               // end and not a stall.
                               sink.write(std::string(40, 'z').data(), 40);
                               return false;  // the server ends the answer here
                             });
  });
  start();
  const auto target = local_.path() / "short.bin";
  // An older file already stands at the target. It must survive the failed download, which means
  // new bytes may not touch the target before the body is complete.
  kelvo::testing::put(target, "older complete content");
  auto r = webdav_download_to_file(url(), "/", "short.bin", kUser, kPass, target, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "download_truncated expected=100 got=40");
  EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
  EXPECT_EQ(slurp(target), "older complete content");
  // Unlike a stalled body, a truncated one does not keep its partial file, so there is nothing to
  // resume from.
  EXPECT_FALSE(std::filesystem::exists(webdav_partial_download_path(target)));

  // Into memory the same answer is a broken body.
  auto bytes = webdav_get_bytes(url(), "/", "short.bin", kUser, kPass);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, "connection_failed");
}

TEST_F(WebdavFaultTest, MemoryReadsAreCappedByDeclaredAndByReadLength) {
  set_webdav_memory_cap_for_testing(1000);
  // The timeout is raised above the 20 seconds checked in the loop. A quick failure can then only
  // come from the cap and not from a client that got tired of waiting.
  set_webdav_timeout_for_testing(std::chrono::milliseconds(30000));
  // Sends a Content-Length. Above the cap the body is never written, so the client can reach
  // file_too_large only by judging the declared length.
  auto declared = [this](size_t length) {
    return [this, length](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(length, "application/octet-stream",
                               [this, length](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (length > 1000) {
                                   server_.wait_released();  // never sends the body
                                   return false;
                                 }
                                 std::string part(length - offset, 'd');
                                 sink.write(part.data(), part.size());
                                 return true;
                               });
    };
  };
  // A chunked answer carries no Content-Length, so here the client has to count the bytes as it
  // reads them.
  auto chunked = [](size_t length) {
    return [length](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream",
                                       [length](size_t, httplib::DataSink& sink) {
                                         std::string part(length, 'c');
                                         sink.write(part.data(), part.size());
                                         // Marks the end of the chunked body; without it httplib
                                         // would call the provider again for more.
                                         sink.done();
                                         return true;
                                       });
    };
  };
  server_.http().Get("/declared-at-cap", declared(1000));
  server_.http().Get("/declared-over-cap", declared(1001));
  server_.http().Get("/chunked-at-cap", chunked(1000));
  server_.http().Get("/chunked-over-cap", chunked(1001));
  start();

  struct Case {
    const char* path;
    const char* error;  // nullptr: success with 1000 bytes
  };
  // The cases sit on both sides of the limit: exactly 1000 bytes is still accepted and 1001 is
  // refused, whether the length is declared or counted.
  for (const Case& c : {Case{"declared-at-cap", nullptr}, Case{"declared-over-cap", "file_too_large"},
                        Case{"chunked-at-cap", nullptr}, Case{"chunked-over-cap", "file_too_large"}}) {
    SCOPED_TRACE(c.path);
    const auto begin = Clock::now();
    auto r = webdav_get_bytes(url(), "/", c.path, kUser, kPass);
    EXPECT_LT(Clock::now() - begin, std::chrono::seconds(20));  // never waits for the body
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(r->bytes.size(), 1000u);
    }
  }
  // A range within the cap takes its bytes from any body.
  auto range = webdav_get_range(url(), "/", "chunked-over-cap", kUser, kPass, 0, 9);
  ASSERT_TRUE(range.ok());
  // Both ends of the range are inclusive, so 0 to 9 is ten bytes. They come from the same
  // 1001-byte resource that was just refused as a whole.
  EXPECT_EQ(*range, std::string(10, 'c'));
}

TEST_F(WebdavFaultTest, CompressedAnswersAreRefused) {
  server_.http().Get("/packed.bin", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    // The length 20 is given explicitly because the literal contains a zero byte, at which a plain
    // C string would end after three characters.
    res.set_content(std::string("\x1f\x8b\x08\x00 not really gzip", 20), "application/octet-stream");
  });
  start();
  const auto target = local_.path() / "packed.bin";
  auto download = webdav_download_to_file(url(), "/", "packed.bin", kUser, kPass, target, 0);
  ASSERT_FALSE(download.ok());
  // The error names the encoding itself, and the download leaves neither a target nor a partial
  // file. Encoded bytes therefore cannot be picked up by a later resume.
  EXPECT_EQ(download.error().message, "unsupported_content_encoding");
  EXPECT_FALSE(std::filesystem::exists(target));
  EXPECT_FALSE(std::filesystem::exists(webdav_partial_download_path(target)));
  auto bytes = webdav_get_bytes(url(), "/", "packed.bin", kUser, kPass);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().message, "unsupported_content_encoding");
}

// The pattern repeats every 23 bytes, which divides neither 500 nor 1000, so a piece joined at the
// wrong offset shows up in a comparison. Byte 1000 is 'L' (1000 % 23 = 11), while byte 500 is 'R'
// (500 % 23 = 17).
const std::string kFileContent = [] {
  std::string s(3000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}();

// Keeps the server library from applying the request's Range to the answer itself:
// these handlers write the answer a faulty server would send, range or not.
void answer_ranges_by_hand(const httplib::Request& req) {
  // The cast reaches the request object that httplib looks at again after the handler returns.
  // Only the parsed ranges are emptied; the Range header stays, so has_header("Range") and the
  // request log still see it.
  const_cast<httplib::Request&>(req).ranges.clear();
}

// The quotes are part of the ETag. The same text is stored in the origin record and must come back
// unchanged in If-Range.
constexpr const char* kFileEtag = "\"v1\"";

// Answers with the whole file (200), ignoring any Range.
void whole_file(const httplib::Request& req, httplib::Response& res) {
  answer_ranges_by_hand(req);
  res.status = 200;
  res.set_header("Accept-Ranges", "none");
  res.set_header("ETag", kFileEtag);
  res.set_content_provider(kFileContent.size(), "application/octet-stream",
                           [](size_t offset, size_t length, httplib::DataSink& sink) {
                             // httplib may call this several times with a growing offset, so the
                             // length is cut to what is left of the file.
                             length = std::min(length, kFileContent.size() - offset);
                             sink.write(kFileContent.data() + offset, length);
                             return true;
                           });
}

TEST_F(WebdavFaultTest, ResumeSendsTheRangeAndAppendsOnlyAMatching206) {
  // 206 from the asked offset, with the right Content-Range.
  server_.http().Get("/good.bin", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Range")) return whole_file(req, res);
    answer_ranges_by_hand(req);
    const size_t from = 1000;
    res.status = 206;
    res.set_header("Content-Range", "bytes 1000-2999/3000");
    res.set_header("ETag", kFileEtag);
    res.set_content(kFileContent.substr(from), "application/octet-stream");
  });
  // 206 that starts somewhere else than asked.
  server_.http().Get("/shifted.bin", [](const httplib::Request& req, httplib::Response& res) {
    // Serves the second try: once the client has rejected the shifted part, it asks again without
    // a Range and gets the whole file.
    if (!req.has_header("Range")) return whole_file(req, res);
    answer_ranges_by_hand(req);
    res.status = 206;
    // The client asked for byte 1000 onward but gets 2500 bytes from 500. Appending them to the
    // 1000 it holds would make a file of 3500 bytes instead of 3000.
    res.set_header("Content-Range", "bytes 500-2999/3000");
    res.set_header("ETag", kFileEtag);
    res.set_content(kFileContent.substr(500), "application/octet-stream");
  });
  server_.http().Get("/ignores-range.bin", whole_file);
  server_.http().Get("/gone-range.bin", [](const httplib::Request&, httplib::Response& res) {
    res.status = 416;
  });
  start();

  struct Case {
    const char* name;
    size_t requests;  // 2 when the download had to start over
  };
  // good.bin needs one request, as 1000 kept bytes plus 2000 new ones make 3000. ignores-range.bin
  // also needs one: the 200 answer already holds the whole file, which replaces the partial bytes.
  // Only shifted.bin has to ask twice.
  for (const Case& c : {Case{"good.bin", 1}, Case{"shifted.bin", 2}, Case{"ignores-range.bin", 1}}) {
    SCOPED_TRACE(c.name);
    // The server's log runs on across the cases, so this count is also the index of the first
    // request this case sends.
    const size_t before = server_.requests().size();
    const auto target = local_.path() / c.name;
    const auto partial = webdav_partial_download_path(target);
    // A resume rests on two things on disk: the first 1000 bytes, and beside them an origin record
    // with the ETag they came from. That ETag is what the request sends as If-Range.
    kelvo::testing::put(partial, kFileContent.substr(0, 1000));
    // The partial file's bytes as an earlier try of this file recorded them: synced.
    ASSERT_TRUE(partial_download_origin_write(partial, {kFileEtag, 3000, 1000, std::nullopt}, Durability::now).ok());
    auto r = webdav_download_to_file(url(), "/", c.name, kUser, kPass, target, 1000);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(slurp(target), kFileContent);
    EXPECT_FALSE(std::filesystem::exists(partial));
    // The origin record has to go together with the partial file it describes.
    EXPECT_FALSE(std::filesystem::exists(partial_download_origin_path(partial)));
    auto requests = server_.requests();
    ASSERT_EQ(requests.size() - before, c.requests);
    EXPECT_EQ(requests[before].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[before].header("If-Range"), kFileEtag);
    // The retry must drop both headers, because a request for the whole file has no offset and no
    // condition.
    if (c.requests == 2) {
      EXPECT_FALSE(requests[before + 1].has_header("Range"));
      EXPECT_FALSE(requests[before + 1].has_header("If-Range"));
    }
  }

  // A fresh download sends no Range.
  const size_t before = server_.requests().size();
  ASSERT_TRUE(
      webdav_download_to_file(url(), "/", "good.bin", kUser, kPass, local_.path() / "fresh.bin", 0).ok());
  EXPECT_FALSE(server_.requests()[before].has_header("Range"));

  // 416 leaves the local files as they were.
  const auto target = local_.path() / "gone-range.bin";
  // "partial" is seven bytes long, which matches the offset 7 passed to the download and the
  // "bytes=7-" expected below.
  kelvo::testing::put(webdav_partial_download_path(target), "partial");
  ASSERT_TRUE(partial_download_origin_write(webdav_partial_download_path(target), {kFileEtag, std::nullopt, 7, std::nullopt},
                                            Durability::now)
                  .ok());
  auto gone = webdav_download_to_file(url(), "/", "gone-range.bin", kUser, kPass, target, 7);
  ASSERT_FALSE(gone.ok());
  // A 416 does not lead to a fresh start: the last request in the log still carries the Range. The
  // partial bytes and their origin record both stay, so the caller can decide what to do with
  // them.
  EXPECT_EQ(gone.error().message, "range_not_satisfiable");
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=7-");
  EXPECT_EQ(slurp(webdav_partial_download_path(target)), "partial");
  EXPECT_TRUE(partial_download_origin_read(webdav_partial_download_path(target)));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(WebdavFaultTest, RangedGetSendsItsRangeAndTakesAtMostItsLength) {
  server_.http().Get("/file.bin", whole_file);
  start();
  // The range reaches far past the end of the 3000-byte file, and the result is simply the whole
  // file, not an error.
  auto r = webdav_get_range(url(), "/", "file.bin", kUser, kPass, 0, 65535);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, kFileContent);  // a 200 answer: the first bytes of the whole file
  // The server again sends all 3000 bytes with a 200. The client itself has to stop after 100,
  // since 0 to 99 counts both ends.
  auto small = webdav_get_range(url(), "/", "file.bin", kUser, kPass, 0, 99);
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, kFileContent.substr(0, 100));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-65535");
  EXPECT_EQ(requests[1].header("Range"), "bytes=0-99");

  // The last byte lies before the first, so the range is empty. The call succeeds with no bytes
  // and without asking the server.
  auto empty = webdav_get_range(url(), "/", "file.bin", kUser, kPass, 10, 9);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(server_.requests().size(), 2u);  // nothing sent
}

TEST_F(WebdavFaultTest, StatusesOutsideAnOperationsRuleFail) {
  // The path names the status to answer with, so "status/403" yields 403 and each row below can
  // pick its own.
  server_.http().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    // These two statuses get a body, so that get(206) fails over its status and not for want of
    // content.
    if (res.status == 200 || res.status == 206) res.set_content("body", "text/plain");
  });
  server_.http().Put(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  server_.http().Delete(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
  });
  start();
  const std::string u = url();
  // This and the lambdas below reduce each result to "ok" or its error message, so every row of
  // the table is one string comparison.
  auto code = [](const IoStatus& s) { return s.ok() ? std::string("ok") : s.error().message; };
  auto get = [&](int status) {
    auto r = webdav_get_bytes(u, "/", "status/" + std::to_string(status), kUser, kPass);
    return r.ok() ? std::string("ok") : r.error().message;
  };
  auto head = [&](int status) {
    auto r = webdav_head(u, "/", "status/" + std::to_string(status), kUser, kPass);
    return r.ok() ? std::string("ok") : r.error().message;
  };
  auto put = [&](int status) {
    return code(webdav_put_bytes(u, "/", "status/" + std::to_string(status), kUser, kPass, "x"));
  };
  auto put_if = [&](int status) {
    // Passes an ETag as the condition. That is the difference from put above, and it decides how
    // 409, 412 and 405 are read.
    return code(webdav_put_conditional(u, "/", "status/" + std::to_string(status), kUser, kPass,
                                       "x", std::string_view("\"e\""), false));
  };
  auto del = [&](int status) {
    return code(webdav_delete(u, "/", "status/" + std::to_string(status), kUser, kPass));
  };
  auto del_if = [&](int status) {
    return code(webdav_delete_conditional(u, "/", "status/" + std::to_string(status), kUser, kPass,
                                          std::string_view("\"e\"")));
  };
  // A read of the whole file does not accept 206, although the body arrives, because that status
  // announces only a part.
  EXPECT_EQ(get(206), "connection_failed");
  EXPECT_EQ(get(204), "connection_failed");
  EXPECT_EQ(get(403), "auth_failed");
  EXPECT_EQ(get(500), "connection_failed");
  EXPECT_EQ(head(204), "ok");
  EXPECT_EQ(head(401), "auth_failed");
  EXPECT_EQ(put(201), "ok");
  EXPECT_EQ(put(202), "connection_failed");
  // For an unconditional upload 405 has an error of its own; the conditional upload below reports
  // the same status as connection_failed.
  EXPECT_EQ(put(405), "restore_server_denied");
  EXPECT_EQ(put(412), "connection_failed");
  // 412 means a conflict only when the call sent a condition. The plain put and del get
  // connection_failed for the same status.
  EXPECT_EQ(put_if(412), "conflict");
  EXPECT_EQ(put_if(409), "conflict");
  EXPECT_EQ(put_if(405), "connection_failed");
  // A 404 counts as success, since the item is gone either way. This holds for the conditional
  // delete too.
  EXPECT_EQ(del(404), "ok");
  EXPECT_EQ(del(207), "ok");
  EXPECT_EQ(del(201), "connection_failed");
  EXPECT_EQ(del(412), "connection_failed");
  EXPECT_EQ(del_if(412), "conflict");
  EXPECT_EQ(del_if(404), "ok");
}

TEST_F(WebdavFaultTest, HeaderValuesAreReadByTheRules) {
  server_.http().Get(R"(/etag/(\w+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::string kind = req.matches[1];
    // The literal is split because a hex escape takes in every hex digit after it, and "b" is one:
    // written together, \x01b would be a single escape.
    if (kind == "control") res.set_header("ETag", std::string("\"a\x01") + "b\"");
    if (kind == "spaces") res.set_header("ETag", "   ");
    if (kind == "padded") res.set_header("ETag", "  W/\"abc\"  ");
    if (kind == "tab") res.set_header("ETag", "\"a\tb\"");
    res.set_content("x", "text/plain");
  });
  start();
  // A kind that matches none of the handler's branches, such as "none", gets an answer without an
  // ETag.
  auto etag_of = [&](const std::string& kind) {
    auto r = webdav_get_bytes(url(), "/", "etag/" + kind, kUser, kPass);
    EXPECT_TRUE(r.ok()) << kind;
    return r.ok() ? r->etag : std::nullopt;
  };
  // A control character costs only the ETag, not the read: etag_of also expects the call to
  // succeed. A tab inside the value is accepted.
  EXPECT_EQ(etag_of("control"), std::nullopt);
  // A header holding only blanks trims to an empty string, which stays distinct from a missing
  // header (nullopt).
  EXPECT_EQ(etag_of("spaces"), std::optional<std::string>(""));
  // Only the outer blanks go; the W/ mark and the quotes are kept as part of the value.
  EXPECT_EQ(etag_of("padded"), std::optional<std::string>("W/\"abc\""));
  EXPECT_EQ(etag_of("tab"), std::optional<std::string>("\"a\tb\""));
  EXPECT_EQ(etag_of("none"), std::nullopt);
}

TEST_F(WebdavFaultTest, RefusedEtagsAndInsecureUrlsSendNothing) {
  start();
  // A line feed inside the value would end the header line early, so the ETag is refused as
  // invalid input before a request is built. The move below checks the same for a carriage return.
  auto lf = webdav_put_conditional(url(), "/", "f", kUser, kPass, "x", std::string_view("\"a\nb\""),
                                   false);
  ASSERT_FALSE(lf.ok());
  EXPECT_EQ(lf.error().message, "invalid_etag");
  EXPECT_EQ(lf.error().kind, IoErrorKind::invalid_input);
  auto cr = webdav_move_conditional(url(), "/", "a", "b", kUser, kPass, std::string_view("\"a\rb\""));
  ASSERT_FALSE(cr.ok());
  EXPECT_EQ(cr.error().message, "invalid_etag");
  EXPECT_EQ(server_.requests().size(), 0u);

  // Plain http works for the loopback server that the other tests use, but not for other hosts,
  // whether given by name or by number.
  for (const char* insecure : {"http://example.invalid/dav/", "http://10.0.0.2:8080/"}) {
    SCOPED_TRACE(insecure);
    auto r = webdav_propfind_exists(insecure, kUser, kPass, "/");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "insecure_url");
  }
}

TEST_F(WebdavFaultTest, RedirectsToAnotherOriginAreNeverFollowed) {
  // A second loopback server differs from the first only in its port, and that is enough to make
  // it another origin.
  FaultServer other;
  other.http().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("elsewhere", "text/plain");
  });
  ASSERT_TRUE(other.start());
  const std::string other_origin = other.origin();
  server_.http().Get("/away", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(other_origin + "/target", 307);
  });
  server_.http().Get("/here", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/target", 302);
  });
  server_.http().Get("/target", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("here", "text/plain");
  });
  server_.http().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop", 302);
  });
  // A plain-http redirect off the loopback (a documentation address nobody answers).
  server_.http().Put("/upload", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://203.0.113.5/upload/", 307);
  });
  start();

  auto away = webdav_get_bytes(url(), "/", "away", kUser, kPass);
  ASSERT_FALSE(away.ok());
  EXPECT_EQ(away.error().message, "connection_failed");
  // The other server saw no request at all, so neither the path nor the credentials went there.
  EXPECT_TRUE(other.requests().empty());

  const auto before_put = std::chrono::steady_clock::now();
  auto put = webdav_put_bytes(url(), "/", "upload", kUser, kPass, "bytes");
  ASSERT_FALSE(put.ok());
  EXPECT_EQ(put.error().message, "connection_failed");
  EXPECT_LT(std::chrono::steady_clock::now() - before_put, std::chrono::seconds(5))
      << "the client tried to reach the other host";

  auto here = webdav_get_bytes(url(), "/", "here", kUser, kPass);
  ASSERT_TRUE(here.ok());
  EXPECT_EQ(here->bytes, "here");
  auto requests = server_.requests();
  ASSERT_GE(requests.size(), 3u);
  // A redirect within the same origin is followed, and the follow-up request signs in with the
  // same header as the first.
  EXPECT_EQ(requests.back().target, "/target");
  EXPECT_EQ(requests.back().header("Authorization"), "Basic YWxpY2U6cHc=");

  // More than 10 redirects in a row fail.
  const size_t before = server_.requests().size();
  auto loop = webdav_get_bytes(url(), "/", "loop", kUser, kPass);
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().message, "connection_failed");
  // The first request plus ten followed redirects make 11. The redirect in the eleventh answer is
  // not followed, and the call fails.
  EXPECT_EQ(server_.requests().size() - before, 11u);
}

}  // namespace
}  // namespace kelvo::webdav
