// The host bridge's server: HTTP on 127.0.0.1 for the host applications' plug-ins,
// served by libmicrohttpd's event loops (a slow client costs a socket, not a thread).
//
// Start: the Metadata folder, the token (bridge_token.h), a listener bound to
// 127.0.0.1 on a port the system picks, the discovery file and its copies
// (discovery_file.h), and only then the listener taken into service. Every failure
// of a start prints one line "[host_bridge] <code>" and leaves no listener open.
//
// Bounds of every connection: at most 512 at once, 384 from one peer address; the
// request line and headers at most 16 KiB (431, the connection closed) and within 5 s,
// a body within 30 s of its headers (connection_deadlines.h: a client dribbling its
// request is cut); 10 s without progress closes it; a peer
// that is not a loopback address is refused at accept; a Host header other than
// "127.0.0.1:<port>" or "localhost:<port>" gets 421 with no body before anything
// else (a page of another site reaching the port through its own name); bodies are
// counted against their route's limit as they arrive (bridge_routes.h): one without
// a declared length that passes it is dropped as it comes and answered 413 when it
// ends within kBridgeRefusedBodySlack, else its connection is closed. Every reply
// carries "Access-Control-Allow-Origin: *"; a preflight on a route is answered with
// the methods GET and POST and the headers Authorization and Content-Type, never
// with credentials.
//
// A route's work (bridge_routes.h) runs on the state's blocking pool while its
// connection is suspended, so a request waiting for the I/O lock holds no event loop;
// the connection is resumed with the answer. Stopping waits for the work in flight.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "core/app_state.h"
#include "host_bridge/discovery_file.h"

namespace kelvo {

inline constexpr size_t kBridgeHeaderLimit = 16 * 1024;
inline constexpr unsigned kBridgeConnectionLimit = 512;
// Connections one peer address may hold at once, so that one address cannot take them all.
inline constexpr unsigned kBridgePerAddressLimit = 384;
inline constexpr unsigned kBridgeIdleTimeoutSeconds = 10;
// How far past its limit a body without a declared length is read (and dropped) for
// its 413 to be sent; beyond, the connection is closed.
inline constexpr uint64_t kBridgeRefusedBodySlack = 1'048'576;

struct HostBridgeOptions {
  // Where the copies of the discovery file go; empty: this process's environment.
  EnvironmentLookup environment;
  // The event-loop threads.
  unsigned threads = 2;
  // The command context the routes work in (I/O lock, services); none: a state of
  // its own for the data root (make_app_state).
  std::shared_ptr<AppState> state;
};

class HostBridgeServer {
 public:
  // Starts the bridge for `data_root`; the error is the code of the line printed.
  static Result<std::unique_ptr<HostBridgeServer>, std::string> start(const std::filesystem::path& data_root,
                                                                      HostBridgeOptions options = {});
  // Stops serving: open connections are closed and the event loops joined.
  ~HostBridgeServer();
  HostBridgeServer(const HostBridgeServer&) = delete;
  HostBridgeServer& operator=(const HostBridgeServer&) = delete;

  uint16_t port() const;

  struct Impl;

 private:
  explicit HostBridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The bridge of one program, installed in its services: started at most once (a
// second start does nothing and touches no file), stopped and joined when the
// program ends (stop() or the last reference going).
class HostBridge {
 public:
  explicit HostBridge(std::filesystem::path data_root, HostBridgeOptions options = {});
  // Starts the server unless it runs; the error of a failed start (the bridge may be
  // started again).
  Status start();
  void stop();
  // The bound port; 0 while not serving.
  uint16_t port() const;

 private:
  std::filesystem::path data_root_;
  HostBridgeOptions options_;
  mutable std::mutex mutex_;  // a leaf: guards server_ only
  std::unique_ptr<HostBridgeServer> server_;
};

}  // namespace kelvo
