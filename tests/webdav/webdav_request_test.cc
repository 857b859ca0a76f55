// The request core: what it sends, how it reads bodies, and its time-outs.
#include "webdav/webdav_request.h"

#include <chrono>
#include <thread>

#include "webdav/fault_server.h"

namespace kelvo::webdav {
namespace {

using kelvo::testing::FaultServer;
using namespace std::chrono_literals;

// Sends single requests to a loopback server and checks both sides: what the server recorded and
// what the caller gets back. Tests register their handlers, call start(), then build a request
// with request() and adjust the fields under test. Results have two levels: the send fails as a
// whole when no response head is obtained, while trouble after the head leaves it successful and
// shows up in body_outcome.
class WebdavRequestTest : public ::testing::Test {
 protected:
  void start() { ASSERT_TRUE(server_.start()) << "the loopback server did not start"; }
  Request request(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    // Takes the origin at the time of the call, so the tests call start() first.
    r.url = server_.origin() + path;
    r.username = "u";
    r.password = "p";
    r.timeouts.head = 5000ms;
    // 1 MiB, far above the bodies served here; the cap test lowers it.
    r.body_cap = 1 << 20;
    return r;
  }
  // Sends a body in `pieces` pieces of 10 bytes, `gap` apart.
  void trickle(const std::string& path, int pieces, std::chrono::milliseconds gap) {
    // The sleep comes before each piece, so the head arrives at once and even the first bytes wait
    // `gap`. Five pieces 300 ms apart make 50 bytes over at least 1500 ms.
    server_.http().Get(path, [pieces, gap](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(static_cast<size_t>(pieces) * 10, "application/octet-stream",
                               [gap](size_t, size_t, httplib::DataSink& sink) {
                                 std::this_thread::sleep_for(gap);
                                 sink.write("0123456789", 10);
                                 return true;
                               });
    });
  }

  FaultServer server_;
};

TEST_F(WebdavRequestTest, SendsMethodDepthHeadersAndBody) {
  std::string body_seen;
  server_.http().Put("/put", [&](const httplib::Request& req, httplib::Response& res) {
    body_seen = req.body;
    res.status = 201;
    res.set_header("ETag", "\"v1\"");
    res.set_content("created", "text/plain");
  });
  start();
  Request r = request("PUT", "/put");
  r.depth = "1";
  r.headers.push_back({"Content-Type", "text/xml; charset=utf-8"});
  r.headers.push_back({"If-None-Match", "*"});
  r.body = RequestBody::of_bytes("<x/>");
  auto sent = webdav_send_request(r);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ(sent->head.status, 201);
  // Sent as "ETag" and looked up as "etag": header names match in any case, and the quotes stay
  // part of the value.
  EXPECT_EQ(sent->head.header("etag"), std::optional<std::string_view>("\"v1\""));
  EXPECT_EQ(sent->body, "created");
  EXPECT_EQ(sent->body_outcome, BodyOutcome::complete);

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  // Base64 of "u:p", the credentials set by request().
  EXPECT_EQ(seen[0].header("Authorization"), "Basic dTpw");
  EXPECT_EQ(seen[0].header("Depth"), "1");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(seen[0].header("If-None-Match"), "*");
  EXPECT_EQ(seen[0].header("Content-Length"), "4");
  // The body is sent without first asking the server for a go-ahead.
  EXPECT_FALSE(seen[0].has_header("Expect"));
  EXPECT_EQ(body_seen, "<x/>");
}

TEST_F(WebdavRequestTest, BodiesAreReadAsTheCallerDecides) {
  server_.http().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(100, 'b'), "text/plain");
  });
  server_.http().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("not here", "text/plain");
  });
  start();

  // An error status still counts as a successful send. Its body is left unread, so "not here" does
  // not reach the caller.
  auto missing = webdav_send_request(request("GET", "/missing"));
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->body_outcome, BodyOutcome::not_read);
  EXPECT_EQ(missing->body, "");

  Request capped = request("GET", "/ok");
  // The cap is inclusive: the 100-byte body is too large for 99 and complete at 100.
  capped.body_cap = 99;
  auto too_large = webdav_send_request(capped);
  ASSERT_TRUE(too_large.ok());
  EXPECT_EQ(too_large->body_outcome, BodyOutcome::too_large);
  capped.body_cap = 100;
  auto at_cap = webdav_send_request(capped);
  ASSERT_TRUE(at_cap.ok());
  EXPECT_EQ(at_cap->body_outcome, BodyOutcome::complete);
  EXPECT_EQ(at_cap->body.size(), 100u);

  Request sunk = request("GET", "/ok");
  std::string received;
  sunk.body_sink = [&](std::string_view piece) {
    received.append(piece);
    // Returning false ends the transfer after the first piece. That has its own outcome, distinct
    // from a failed body. Piece sizes are not fixed, so the test asks just for some bytes.
    return false;
  };
  auto stopped = webdav_send_request(sunk);
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->body_outcome, BodyOutcome::sink_stopped);
  EXPECT_FALSE(received.empty());

  Request skipped = request("GET", "/ok");
  int heads = 0;
  skipped.on_head = [&](const ResponseHead& head) {
    ++heads;
    EXPECT_EQ(head.status, 200);
    // The head callback can decline a body even on a 200, giving the same outcome as the unread
    // 404.
    return BodyAction::skip;
  };
  auto skip = webdav_send_request(skipped);
  ASSERT_TRUE(skip.ok());
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(skip->body_outcome, BodyOutcome::not_read);
}

TEST_F(WebdavRequestTest, EachBodyWaitHasItsOwnTimeOut) {
  trickle("/steady", 5, 300ms);
  trickle("/stalls", 2, 3000ms);
  start();
  Request steady = request("GET", "/steady");
  steady.timeouts.head = 2000ms;  // the whole body takes longer than this
  auto ok = webdav_send_request(steady);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->body_outcome, BodyOutcome::complete);
  EXPECT_EQ(ok->body.size(), 50u);

  Request stalls = request("GET", "/stalls");
  stalls.timeouts.head = 5000ms;
  // Each piece takes 3000 ms, beyond this idle limit. The head has already arrived by then, so the
  // 5000 ms head limit does not come into it.
  stalls.timeouts.body_idle = 1000ms;
  auto failed = webdav_send_request(stalls);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed->body_outcome, BodyOutcome::failed);

  Request bounded = request("GET", "/steady");
  // The pieces are due at about 300, 600 and 900 ms, so the total limit cuts the body after
  // roughly two of five.
  bounded.timeouts.total = 700ms;
  auto cut = webdav_send_request(bounded);
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(cut->body_outcome, BodyOutcome::failed);
}

TEST_F(WebdavRequestTest, AnUploadThatIsNeverAnsweredTimesOut) {
  server_.http().Put("/slow", [this](const httplib::Request&, httplib::Response& res) {
    // Holds the answer back until the server is released, so the client's own limit has to end the
    // wait.
    server_.wait_released();
    res.status = 201;
  });
  start();
  Request r = request("PUT", "/slow");
  r.timeouts.head = 1000ms;
  const std::string body(200000, 'u');
  r.body = RequestBody::of_bytes(body);
  const auto begin = std::chrono::steady_clock::now();
  auto sent = webdav_send_request(r);
  ASSERT_FALSE(sent.ok());
  // No head arrived, so the send itself fails, unlike a stalled body.
  EXPECT_EQ(sent.error(), SendFailure::timeout);
  // A loose bound: it shows that the call ends, not that it ends at exactly 1000 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 20s);
}

TEST_F(WebdavRequestTest, RefusesWhatCannotBeSentSafely) {
  start();
  // A space would split the method in the request line.
  Request bad_method = request("PROP FIND", "/");
  EXPECT_EQ(webdav_send_request(bad_method).error(), SendFailure::connection_failed);
  Request bad_header = request("GET", "/");
  // The line break would turn one header value into two header lines.
  bad_header.headers.push_back({"X-Split", "a\r\nInjected: 1"});
  EXPECT_EQ(webdav_send_request(bad_header).error(), SendFailure::connection_failed);
  Request insecure = request("GET", "/");
  // Plain http to a host that is not loopback has its own failure code, which tells it apart from
  // the malformed requests above.
  insecure.url = "http://dav.example.invalid/";
  EXPECT_EQ(webdav_send_request(insecure).error(), SendFailure::insecure_url);
  // The first two requests were aimed at this running server, so an empty list shows they were
  // refused before sending.
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace kelvo::webdav
