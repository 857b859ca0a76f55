// Helpers of the remote tree sync tests: a forwarder that passes requests on to the
// Apache server and keeps their targets (to count what a sync sends), drives on a
// server, and the paths an item store records.
#pragma once

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "drives/drive_records.h"
#include "webdav/items/item_record.h"
#include "webdav/loopback_http_stub.h"

namespace kelvo::testing {

// Passes every request unchanged (but with "Connection: close") to the server at
// `origin` ("http://127.0.0.1:<port>") and its answer back.
class ForwardingStub {
 public:
  explicit ForwardingStub(const std::string& origin);
  // "http://127.0.0.1:<port>/dav/" of the stub.
  std::string dav_url() const { return stub_->base() + "/dav/"; }
  // The targets of the requests received so far, in order.
  std::vector<std::string> targets();

 private:
  std::unique_ptr<LoopbackHttpStub> stub_;
};

// A WebDAV drive `id` (a generated form) on `server_url`, mounted at `mount_point`.
Drive sync_test_drive(const std::string& id, const std::string& server_url, const std::string& mount_point);

// The canonical paths the drive's stored map records ("/a/b"), folders with "/" after.
std::set<std::string> stored_paths(const std::filesystem::path& root, const std::string& drive_id);

// The stored record at `path` (canonical), or an empty record.
webdav::ItemRecord stored_record(const std::filesystem::path& root, const std::string& drive_id,
                                 const std::string& path);

// The bytes of the drive's store file ("" when it cannot be read).
std::string store_bytes(const std::filesystem::path& root, const std::string& drive_id);

}  // namespace kelvo::testing
