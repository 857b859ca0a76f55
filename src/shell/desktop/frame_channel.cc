/*
 * Encodes JSON objects as length-prefixed frames and moves them over a socket, either blocking for
 * one frame or driven by GLib's main loop. Incoming bytes go from on_io through read_ready into
 * the decoder, whose finished frames are handed to the owner one by one. Outgoing frames collect
 * in one buffer that is written at once as far as the socket takes it, with the rest sent when it
 * turns writable. Both directions finish in end(), and since a callback may destroy the channel,
 * the code holds a copy of the shared alive flag across such calls.
 */
#include "shell/desktop/frame_channel.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace kelvo::desktop {

namespace {

uint32_t length_of(std::string_view head) {
  // Goes through unsigned char so that a byte above 127 is not sign-extended into the higher bits.
  const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(head[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

Result<nlohmann::json> parse_frame(std::string_view body) {
  // With exceptions off, bad JSON gives a discarded value, which is not an object and so fails the
  // same check.
  nlohmann::json frame = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!frame.is_object()) return failure("malformed_frame");
  return frame;
}

}  // namespace

std::string encode_frame(const nlohmann::json& frame) {
  // Invalid UTF-8 in a string is replaced instead of making dump() throw.
  const std::string body = frame.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const auto n = static_cast<uint32_t>(body.size());
  std::string out;
  out.reserve(body.size() + 4);
  // Highest byte first: a body of 300 bytes gets the header 0, 0, 1, 44, which length_of reads as
  // 1 * 256 + 44.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(body);
  return out;
}

// Frames completed before an error are still in `out`, so the caller can deliver them before it
// acts on the status.
Status FrameDecoder::feed(std::string_view bytes, std::vector<nlohmann::json>& out) {
  buffer_.append(bytes);
  size_t at = 0;
  Status status;
  while (buffer_.size() - at >= 4) {
    const uint32_t n = length_of(std::string_view(buffer_).substr(at, 4));
    // Checked before waiting for the body, so an oversized length is refused without collecting
    // its bytes.
    if (n > kFrameMaxBytes) {
      status = failure("frame_too_large");
      break;
    }
    if (buffer_.size() - at - 4 < n) break;
    Result<nlohmann::json> frame = parse_frame(std::string_view(buffer_).substr(at + 4, n));
    if (!frame.ok()) {
      status = std::move(frame).take_failure();
      break;
    }
    out.push_back(std::move(frame).value());
    at += 4 + n;
  }
  // Drops only the frames handed out: with `{}` framed in 6 bytes and 3 more behind it, the 3 stay
  // for the next feed. A refused frame stays too, so feeding again fails again.
  buffer_.erase(0, at);
  return status;
}

namespace {

// A stream read may return less than asked, so it repeats until `n` bytes are in.
Status read_exactly(int fd, char* into, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, into + got, n - got);
    if (r == 0) return failure("end_of_file");
    if (r < 0) {
      if (errno == EINTR) continue;
      return failure("read_failed");
    }
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

// Takes no byte beyond its frame, so whatever follows is still in the socket for a later reader.
Result<nlohmann::json> read_frame_blocking(int fd) {
  char head[4];
  if (Status read = read_exactly(fd, head, 4); !read.ok()) return std::move(read).take_failure();
  const uint32_t n = length_of(std::string_view(head, 4));
  if (n > kFrameMaxBytes) return failure("frame_too_large");
  std::string body(n, '\0');
  if (Status read = read_exactly(fd, body.data(), n); !read.ok()) return std::move(read).take_failure();
  return parse_frame(body);
}

FrameChannel::FrameChannel(int fd, OnFrame on_frame, OnEnd on_end)
    : fd_(fd), on_frame_(std::move(on_frame)), on_end_(std::move(on_end)) {
  const int flags = fcntl(fd_, F_GETFL);
  if (flags >= 0) (void)fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  (void)fcntl(fd_, F_SETFD, FD_CLOEXEC);
  source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                          reinterpret_cast<GUnixFDSourceFunc>(&FrameChannel::on_io), this);
}

FrameChannel::~FrameChannel() {
  *alive_ = false;
  if (source_ != 0) g_source_remove(source_);
  if (fd_ >= 0) ::close(fd_);
}

void FrameChannel::watch_writes(bool on) {
  // Without the second test each send would replace the source even when nothing changes.
  if (source_ == 0 || on == watching_writes_) return;
  watching_writes_ = on;
  // The watched conditions are fixed when the source is added, so changing them means a new
  // source. G_IO_OUT is watched only while bytes wait, or a writable socket would keep waking the
  // loop.
  g_source_remove(source_);
  const unsigned condition = G_IO_IN | G_IO_HUP | G_IO_ERR | (on ? G_IO_OUT : 0);
  source_ = g_unix_fd_add(fd_, static_cast<GIOCondition>(condition),
                          reinterpret_cast<GUnixFDSourceFunc>(&FrameChannel::on_io), this);
}

void FrameChannel::send(const nlohmann::json& frame) {
  if (fd_ < 0) return;
  out_.append(encode_frame(frame));
  // write_ready() may call the owner's end callback, which may delete this object; the local copy
  // of the flag outlives it.
  std::shared_ptr<bool> alive = alive_;
  if (!write_ready() || !*alive) return;
  watch_writes(out_sent_ < out_.size());
}

// Returns false only when the channel has ended; true means all written or the socket is full for
// now.
bool FrameChannel::write_ready() {
  while (out_sent_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    const ssize_t w = ::send(fd_, out_.data() + out_sent_, out_.size() - out_sent_, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      end("write_failed");
      return false;
    }
    // After 60 of 100 bytes the next attempt starts at 60; the buffer is cleared only once all are
    // out.
    out_sent_ += static_cast<size_t>(w);
  }
  out_.clear();
  out_sent_ = 0;
  return true;
}

bool FrameChannel::read_ready() {
  char chunk[65536];
  for (;;) {
    const ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r == 0) {
      end("end_of_file");
      return false;
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      // A peer that closed with unread data shows up as a reset, reported like an ordinary close.
      end(errno == ECONNRESET ? "end_of_file" : "read_failed");
      return false;
    }
    std::vector<nlohmann::json> frames;
    const Status fed = decoder_.feed(std::string_view(chunk, static_cast<size_t>(r)), frames);
    std::shared_ptr<bool> alive = alive_;
    for (auto& frame : frames) {
      on_frame_(std::move(frame));
      // The callback may have destroyed the channel or ended it through a failed send; the flag is
      // tested first because fd_ is gone with the object.
      if (!*alive || fd_ < 0) return false;
    }
    if (!fed.ok()) {
      end(fed.error());
      return false;
    }
  }
}

int FrameChannel::on_io(int, unsigned condition, void* data) {
  auto* self = static_cast<FrameChannel*>(data);
  std::shared_ptr<bool> alive = self->alive_;
  if ((condition & G_IO_OUT) != 0) {
    if (!self->write_ready()) return G_SOURCE_REMOVE;
    if (self->out_.empty()) self->watch_writes(false);
    if (!*alive) return G_SOURCE_REMOVE;
  }
  if ((condition & (G_IO_IN | G_IO_HUP | G_IO_ERR)) != 0) {
    // A hang-up still leaves what was written before it to read.
    if (!self->read_ready()) return G_SOURCE_REMOVE;
  }
  return G_SOURCE_CONTINUE;
}

void FrameChannel::end(const std::string& reason) {
  if (fd_ < 0) return;
  if (source_ != 0) {
    g_source_remove(source_);
    source_ = 0;
  }
  ::close(fd_);
  fd_ = -1;
  // Moved to a local, so the callback runs once and is not destroyed along with the channel while
  // it is running.
  OnEnd on_end = std::move(on_end_);
  if (on_end) on_end(reason);  // may destroy this channel
}

}  // namespace kelvo::desktop
