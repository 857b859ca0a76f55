// The commands the WebDAV client answers itself: the connection test and the change of
// a drive's password, tried before it is stored. Searching,
// mounting and status reports of drives are drive commands (drives/commands); the
// client serves them through the services (webdav_drive_client.h).
#include "webdav/commands/register.h"

#include "core/command_binding.h"
#include "webdav/connection_test.h"

namespace kelvo {

namespace {

// Asynchronous: the probe waits on the network without holding the I/O lock.
Result<webdav::ConnectionTestResult> test_connection(AppState& s, DriveId id) {
  return webdav::test_connection(s.root, *s.io_lock, s.services->credentials, id.str());
}

// Asynchronous for the same reason; the password is tried before it is stored.
Result<webdav::ConnectionTestResult> change_drive_password(AppState& s, DriveId id, std::string password) {
  return webdav::change_drive_password(s.root, *s.io_lock, s.services->credentials, id.str(), password);
}

}  // namespace

void register_webdav_commands(CommandTable& table) {
  table.add("test_connection", bind_command<&test_connection>({"id"}));
  table.add("change_drive_password", bind_command<&change_drive_password>({"id", "password"}));
}

}  // namespace kelvo
