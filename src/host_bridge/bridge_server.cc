/*
 * Serves the bridge's routes over loopback HTTP on libmicrohttpd's event loops and moves deferred
 * work to the services' blocking pool. A request's state is made by on_uri, judged on its headers
 * by first_look, given its body by repeated on_request calls and freed by on_completed. An answer
 * goes out at once through send_response, or run_later suspends the connection until SuspendedWork
 * stores the reply and resumes it. The in-flight count in Impl ties that work to the server's
 * lifetime: the destructor waits for zero before it stops the daemon. HostBridge holds at most one
 * such server behind a mutex.
 */
#include "host_bridge/bridge_server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>

#include "base/create_dirs.h"
#include "base/io_error.h"
#include "base/text.h"
#include "host_bridge/bridge_routes.h"
#include "host_bridge/bridge_token.h"
#include "host_bridge/connection_deadlines.h"

namespace kelvo {

// Shared by the event-loop callbacks, which get it as their cls pointer, and by the pool threads
// that finish work. It must therefore outlive both the daemon and the work in flight.
struct HostBridgeServer::Impl {
  BridgeContext bridge;
  uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;
  // Work in flight on the blocking pool; the daemon stops only once it is none.
  std::mutex flight_mutex;  // a leaf
  std::condition_variable flight_done;
  // Guarded by flight_mutex: raised in run_later before the connection is suspended, lowered in
  // finish after it is resumed.
  size_t in_flight = 0;
  // Set when the server goes: no more work is suspended, so none outlives the daemon.
  bool stopping = false;
  // Outlives the daemon (members go in reverse order, after the daemon is stopped).
  ConnectionDeadlines deadlines;
};

namespace {

// One request, from its first line to its end.
struct PendingRequest {
  std::string uri;  // as sent: path and query
  // Set on the first on_request call, which sees the headers alone; later calls skip first_look.
  bool looked = false;
  // Set once a reply is queued or its work is about to be chosen, so that no request gets two
  // answers.
  bool answered = false;
  const BridgeRoute* route = nullptr;
  QueryForm query;
  // Counts body bytes even when they are dropped, so the limit also holds for a body that declares
  // no length.
  uint64_t received = 0;
  std::string body;
  // A route's work: its connection suspended until the reply is set.
  bool working = false;
  // Published by the pool thread after it writes reply; the event loop must see it true before it
  // reads reply.
  std::atomic<bool> reply_ready{false};
  BridgeResponse reply;
};

// The resumption of a suspended connection, whatever becomes of its work: the work's
// reply, or 500 "join_error" when the work threw or was dropped unrun.
class SuspendedWork {
 public:
  SuspendedWork(HostBridgeServer::Impl& impl, MHD_Connection* connection, PendingRequest& request)
      : impl_(impl), connection_(connection), request_(request) {}
  SuspendedWork(const SuspendedWork&) = delete;
  SuspendedWork& operator=(const SuspendedWork&) = delete;
  // Runs when the last copy of the shared pointer goes. After a normal finish it does nothing; for
  // a task dropped unrun it is what brings the connection back.
  ~SuspendedWork() { finish(json_response(500, bridge_failure("join_error"))); }

  void finish(BridgeResponse reply) {
    if (finished_) return;
    finished_ = true;
    // The reply is stored first, then the flag, then the resumption. Once resumed, the event loop
    // may send the reply and delete the request, so request_ must not be touched after that call.
    request_.reply = std::move(reply);
    request_.reply_ready.store(true, std::memory_order_release);
    MHD_resume_connection(connection_);
    // Counted down only after the resumption: were it done earlier, the destructor could stop the
    // daemon while this connection was still suspended. Notifying under the lock keeps impl_ alive
    // until the waiter can take the mutex.
    std::lock_guard lock(impl_.flight_mutex);
    if (--impl_.in_flight == 0) impl_.flight_done.notify_all();
  }

 private:
  HostBridgeServer::Impl& impl_;
  MHD_Connection* connection_;
  PendingRequest& request_;
  bool finished_ = false;
};

// Reads back the pointer that on_connection stored for this socket; null when none was stored.
ConnectionDeadlines::Watched* watched_of(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr ? nullptr : static_cast<ConnectionDeadlines::Watched*>(info->socket_context);
}

// The view points into the connection's own memory and is not a copy, so it must not be kept
// beyond the request.
std::optional<std::string_view> header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

MHD_Result add_header_size(void* cls, MHD_ValueKind, const char* key, const char* value) {
  size_t& total = *static_cast<size_t*>(cls);
  // "Host" with the value "localhost:8080" adds 4 + 14 + 4 = 22 bytes.
  total += std::char_traits<char>::length(key) + (value ? std::char_traits<char>::length(value) : 0) + 4;
  return MHD_YES;
}

MHD_Result send_response(MHD_Connection* connection, const BridgeResponse& reply) {
  // The body is copied into the response, so the caller's reply may go as soon as this returns.
  MHD_Response* response = MHD_create_response_from_buffer(reply.body.size(), const_cast<char*>(reply.body.data()),
                                                           MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (!reply.content_type.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
  MHD_add_response_header(response, "Access-Control-Allow-Origin", "*");
  for (const auto& [name, value] : reply.headers) MHD_add_response_header(response, name.c_str(), value.c_str());
  if (reply.close) MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
  MHD_Result queued = MHD_queue_response(connection, reply.status, response);
  // Gives up this function's reference only; a queued response is kept by the daemon until it is
  // sent.
  MHD_destroy_response(response);
  return queued;
}

// The port must be present and match. With port 5000, "LocalHost:5000" passes, while "localhost",
// "localhost:5001" and a missing header fail.
bool host_is_ours(std::optional<std::string_view> host, uint16_t port) {
  if (!host) return false;
  const std::string value = ascii_lower(*host);
  const std::string suffix = ":" + std::to_string(port);
  return value == "127.0.0.1" + suffix || value == "localhost" + suffix;
}

// What a request gets before its body is read, or nothing when it may go on.
std::optional<BridgeResponse> first_look(const HostBridgeServer::Impl& impl, MHD_Connection* connection,
                                         std::string_view method, PendingRequest& request) {
  if (!host_is_ours(header(connection, MHD_HTTP_HEADER_HOST), impl.port)) return empty_response(421, true);
  size_t header_bytes = request.uri.size() + method.size() + 16;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, add_header_size, &header_bytes);
  if (header_bytes > kBridgeHeaderLimit) return empty_response(431, true);

  const std::string_view uri = request.uri;
  // "/kelvon-host/v1/x?a=1#f" gives the path "/kelvon-host/v1/x" and the query "a=1". Without a
  // "?" the whole string is the path and the query is empty.
  const size_t query_at = uri.find('?');
  const std::string_view path = uri.substr(0, query_at);
  std::string_view query = query_at == std::string_view::npos ? std::string_view{} : uri.substr(query_at + 1);
  query = query.substr(0, query.find('#'));

  request.route = find_bridge_route(path);
  if (request.route == nullptr) return empty_response(404);
  // Answered before any token is looked at, because browsers send a preflight without the
  // Authorization header. Unknown paths have already got their 404.
  if (method == "OPTIONS") {
    BridgeResponse preflight = empty_response(204);
    preflight.headers = {{"Access-Control-Allow-Methods", "GET, POST"},
                         {"Access-Control-Allow-Headers", "Authorization, Content-Type"}};
    return preflight;
  }
  if (method != request.route->method) {
    BridgeResponse refused = empty_response(405, true);
    refused.headers = {{"Allow", std::string(request.route->method)}};
    return refused;
  }
  request.query = QueryForm::parse(query);
  // Stays empty when no Content-Length is sent, as with a chunked body; on_request then enforces
  // the limit by counting.
  std::optional<uint64_t> length;
  if (auto declared = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH)) length = parse_decimal_u64(*declared);
  BridgeRequest seen{*request.route, request.query, header(connection, MHD_HTTP_HEADER_AUTHORIZATION),
                     header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), length};
  std::optional<BridgeResponse> refused = refusal_before_body(impl.bridge, seen);
  if (refused && request.route->method == "POST") refused->close = true;  // its body is never read
  return refused;
}

// Suspends the connection and runs `work` on the blocking pool; its reply is sent when
// the connection comes back.
MHD_Result run_later(HostBridgeServer::Impl& impl, MHD_Connection* connection, PendingRequest& request,
                     std::function<BridgeResponse()> work) {
  {
    // Testing stopping and raising the count under one lock leaves no gap: the destructor either
    // waits for this work or the work is refused with 503.
    std::lock_guard lock(impl.flight_mutex);
    if (impl.stopping) return send_response(connection, json_response(503, bridge_failure("host_bridge_unavailable")));
    ++impl.in_flight;
  }
  request.working = true;
  impl.deadlines.working(watched_of(connection));
  // Suspended before the work is handed over, so that finish, which may run at once on another
  // thread, has a suspended connection to resume.
  MHD_suspend_connection(connection);
  // Shared between this function and the task, so the destructor's fallback reply comes only when
  // neither holds it any more.
  auto resume = std::make_shared<SuspendedWork>(impl, connection, request);
  impl.bridge.state->services->spawn_blocking([resume, work = std::move(work)]() mutable {
    BridgeResponse reply;
    try {
      reply = work();
    } catch (...) {
      reply = json_response(500, bridge_failure("join_error"));
    }
    resume->finish(std::move(reply));
  });
  return MHD_YES;
}

// libmicrohttpd calls this several times for one request: once with the headers, once for each
// piece of body, once with size zero at the body's end, and again after a resumption. Returning
// MHD_YES with no reply queued means "go on"; MHD_NO closes the connection.
MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char* upload_data, size_t* upload_data_size, void** con_cls) {
  auto& impl = *static_cast<HostBridgeServer::Impl*>(cls);
  auto* request = static_cast<PendingRequest*>(*con_cls);
  if (request == nullptr) {
    request = new PendingRequest{url};
    *con_cls = request;
  }
  if (!request->looked) {
    request->looked = true;
    // The headers are complete at this point, so the body's deadline takes over from theirs.
    impl.deadlines.body_due(watched_of(connection));
    std::optional<BridgeResponse> early = first_look(impl, connection, method, *request);
    if (!early) return MHD_YES;
    request->answered = true;
    return send_response(connection, *early);
  }
  if (*upload_data_size > 0) {
    // Setting the size to zero tells the daemon that the whole piece was consumed; otherwise it
    // would offer the rest again.
    const size_t n = *upload_data_size;
    *upload_data_size = 0;
    if (request->answered) return MHD_YES;  // the rest of a refused body is dropped
    request->received += n;
    if (request->received > request->route->body_limit) {
      // A reply can only be queued once the body has ended: a body that ends soon
      // after its limit is answered 413; one that goes on is cut by closing.
      request->body.clear();
      request->body.shrink_to_fit();
      // For a JSON route the limit and the slack are 1048576 each: a body of 1048577 to 2097152
      // bytes is read to its end and gets 413, and one byte more cuts the connection.
      return request->received > request->route->body_limit + kBridgeRefusedBodySlack ? MHD_NO : MHD_YES;
    }
    // Other routes' bytes are counted but not stored, so an upload's size does not become memory
    // use.
    if (request->route->input == RouteInput::json_body) request->body.append(upload_data, n);
    return MHD_YES;
  }
  if (request->working) {
    // Back from the blocking pool with the work's reply.
    if (!request->reply_ready.load(std::memory_order_acquire)) return MHD_YES;
    request->working = false;
    return send_response(connection, request->reply);
  }
  if (request->answered) return MHD_YES;
  request->answered = true;
  if (request->received > request->route->body_limit) {
    BridgeResponse refused = body_too_large(request->route->body_limit);
    refused.close = true;
    return send_response(connection, refused);
  }
  // No length is passed on, since the bytes really received were checked against the limit just
  // above.
  BridgeRequest whole{*request->route, request->query, header(connection, MHD_HTTP_HEADER_AUTHORIZATION),
                      header(connection, MHD_HTTP_HEADER_CONTENT_TYPE), std::nullopt};
  BridgeAnswer answer = answer_bridge_request(impl.bridge, whole, request->body);
  if (answer.now) return send_response(connection, *answer.now);
  return run_later(impl, connection, *request, std::move(answer.work));
}

// Called with the full request target before it is parsed; the returned pointer arrives in
// on_request as *con_cls. The url that on_request gets has its query cut off, so the query must be
// captured here.
void* on_uri(void*, const char* uri, MHD_Connection*) { return new PendingRequest{uri}; }

void on_completed(void* cls, MHD_Connection* connection, void** con_cls, MHD_RequestTerminationCode) {
  delete static_cast<PendingRequest*>(*con_cls);
  *con_cls = nullptr;
  // The connection may stay open for another request, so its deadlines are told that this one is
  // over; remove comes only when the socket closes.
  static_cast<HostBridgeServer::Impl*>(cls)->deadlines.request_done(watched_of(connection));
}

void on_connection(void* cls, MHD_Connection* connection, void** socket_context,
                   MHD_ConnectionNotificationCode code) {
  auto& deadlines = static_cast<HostBridgeServer::Impl*>(cls)->deadlines;
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    *socket_context = info == nullptr ? nullptr : deadlines.add(info->connect_fd);
  } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
    deadlines.remove(static_cast<ConnectionDeadlines::Watched*>(*socket_context));
    *socket_context = nullptr;
  }
}

MHD_Result accept_loopback(void*, const sockaddr* address, socklen_t length) {
  if (address == nullptr || length < static_cast<socklen_t>(sizeof(sockaddr_in)) || address->sa_family != AF_INET) {
    return MHD_NO;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  return (ntohl(in->sin_addr.s_addr) >> 24) == 127 ? MHD_YES : MHD_NO;
}

std::string errno_code(int err) { return io_error_code(IoError::from_errno(err)); }

}  // namespace

HostBridgeServer::HostBridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HostBridgeServer::~HostBridgeServer() {
  if (!impl_ || !impl_->daemon) return;
  {
    // The wait releases the mutex, so finish can still count down while new work meets stopping
    // and gets 503.
    std::unique_lock lock(impl_->flight_mutex);
    impl_->stopping = true;
    impl_->flight_done.wait(lock, [&] { return impl_->in_flight == 0; });
  }
  // Must follow the wait, because libmicrohttpd requires suspended connections to be resumed
  // before its daemon is stopped.
  MHD_stop_daemon(impl_->daemon);
}

uint16_t HostBridgeServer::port() const { return impl_->port; }

Result<std::unique_ptr<HostBridgeServer>, std::string> HostBridgeServer::start(const std::filesystem::path& data_root,
                                                                                HostBridgeOptions options) {
  auto refuse = [](std::string code) -> Result<std::unique_ptr<HostBridgeServer>, std::string> {
    std::fprintf(stderr, "[host_bridge] %s\n", code.c_str());
    return failure(std::move(code));
  };
  IoStatus metadata = create_dir_all(data_root / "Metadata");
  if (!metadata.ok()) return refuse(io_error_code(metadata.error()));

  auto impl = std::make_unique<Impl>();
  impl->bridge.data_root = data_root;
  impl->bridge.state = options.state ? options.state : make_app_state(data_root);
  impl->bridge.ping = std::make_shared<const PingAnswer>(data_root);
  // Chosen while the discovery file of an earlier run, if there is one, is still in place; the
  // file is rewritten further down.
  impl->bridge.token = choose_bridge_token(discovery_file_path(data_root));

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return refuse(errno_code(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free one; getsockname below reads back which, for the Host check
  // and the discovery file.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return refuse(errno_code(err));
  }
  impl->port = ntohs(address.sin_port);

  // Listening before the discovery file names the port: a plug-in that reads the file
  // is never refused by a socket not yet listening.
  if (::listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    ::close(fd);
    return refuse(errno_code(err));
  }
  // The port argument is 0 because the listening socket is passed in. Suspension must be allowed
  // here for run_later to work. Each connection's memory limit is 2 * 16384 + 8192 = 40960 bytes,
  // above the 16384 allowed for headers, so headers slightly too long can still reach first_look
  // and its 431.
  impl->daemon = MHD_start_daemon(
      MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, accept_loopback, nullptr, on_request, impl.get(),
      MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd),
      MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(options.threads == 0 ? 1 : options.threads),
      MHD_OPTION_CONNECTION_LIMIT, kBridgeConnectionLimit,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kBridgePerAddressLimit,
      MHD_OPTION_CONNECTION_TIMEOUT, kBridgeIdleTimeoutSeconds,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<size_t>(2 * kBridgeHeaderLimit + 8192),
      MHD_OPTION_URI_LOG_CALLBACK, on_uri, nullptr,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, impl.get(),
      MHD_OPTION_NOTIFY_CONNECTION, on_connection, impl.get(),
      MHD_OPTION_END);
  if (impl->daemon == nullptr) {
    ::close(fd);
    return refuse("host_bridge_unavailable");
  }
  // From here the daemon owns the socket: a server that goes closes both.
  auto server = std::unique_ptr<HostBridgeServer>(new HostBridgeServer(std::move(impl)));

  const std::string text = discovery_file_text(server->impl_->port, server->impl_->bridge.token);
  IoStatus written = write_private_file(discovery_file_path(data_root), text);
  // Returning here destroys server, which stops the daemon, so a failed write leaves nothing
  // serving.
  if (!written.ok()) return refuse(io_error_code(written.error()));
  EnvironmentLookup env = options.environment ? options.environment : [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // No outcome is checked here, unlike that of the discovery file itself.
  write_discovery_copies(discovery_copy_paths(data_root, env), text);
  return server;
}

HostBridge::HostBridge(std::filesystem::path data_root, HostBridgeOptions options)
    : data_root_(std::move(data_root)), options_(std::move(options)) {}

Status HostBridge::start() {
  // Held through the whole start, so two callers cannot both bring up a server. server_ is set on
  // success alone, which lets a failed start be tried again.
  std::lock_guard lock(mutex_);
  if (server_) return {};
  auto started = HostBridgeServer::start(data_root_, options_);
  if (!started.ok()) return failure(started.error());
  server_ = std::move(*started);
  return {};
}

void HostBridge::stop() {
  // Declared outside the locked scope so that the server is destroyed after the mutex is released.
  // Its destructor may wait long for work in flight, and meanwhile port() can already answer 0.
  std::unique_ptr<HostBridgeServer> ending;
  {
    std::lock_guard lock(mutex_);
    ending = std::move(server_);
  }
}

uint16_t HostBridge::port() const {
  std::lock_guard lock(mutex_);
  return server_ ? server_->port() : 0;
}

}  // namespace kelvo
