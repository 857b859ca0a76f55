// FrameChannel: JSON objects sent as frames over a connected stream socket, read and
// written on GLib's main loop (the default main context). A frame is a 4-byte
// big-endian length followed by that many bytes of JSON text holding one object; a
// frame longer than kFrameMaxBytes, or one that is not a JSON object, ends the channel
// (the far side is never trusted to keep it in step after that).
//
// The window process and the core speak through one of these (window_protocol.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace kelvo::desktop {

// The largest frame either side sends or accepts (a picture of the window is the
// largest thing sent).
inline constexpr size_t kFrameMaxBytes = size_t{64} << 20;

// The bytes of one frame holding `frame`.
std::string encode_frame(const nlohmann::json& frame);

// Cuts a byte stream into frames. feed() appends bytes and moves every complete frame
// to `out`. Errors (the stream cannot be read on after them): "frame_too_large",
// "malformed_frame" (not JSON, or JSON that is not an object).
class FrameDecoder {
 public:
  Status feed(std::string_view bytes, std::vector<nlohmann::json>& out);
  // Bytes of an unfinished frame waiting for the rest.
  size_t pending_bytes() const { return buffer_.size(); }

 private:
  std::string buffer_;
};

// Reads exactly one frame from the blocking socket `fd` (the first frame a window
// process is sent, before its main loop runs). Errors: "end_of_file", "read_failed",
// and the decoder's.
Result<nlohmann::json> read_frame_blocking(int fd);

class FrameChannel {
 public:
  using OnFrame = std::function<void(nlohmann::json frame)>;
  // Why the channel ended: "end_of_file" (the other side closed or ended),
  // "read_failed", "write_failed", "frame_too_large", "malformed_frame".
  using OnEnd = std::function<void(const std::string& reason)>;

  // Takes `fd` (closed with the channel) and watches it on the default main context.
  // Frames and the end are handed over on the main thread; the end once, after which
  // nothing more arrives. The owner may destroy the channel inside either callback.
  FrameChannel(int fd, OnFrame on_frame, OnEnd on_end);
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;

  // Queues `frame` to be written (in order, without blocking the loop). Dropped once
  // the channel has ended. Main thread.
  void send(const nlohmann::json& frame);
  bool open() const { return fd_ >= 0; }

 private:
  static int on_io(int fd, unsigned condition, void* data);
  bool read_ready();
  bool write_ready();
  void end(const std::string& reason);
  void watch_writes(bool on);

  int fd_ = -1;
  unsigned source_ = 0;
  bool watching_writes_ = false;
  OnFrame on_frame_;
  OnEnd on_end_;
  FrameDecoder decoder_;
  std::string out_;
  size_t out_sent_ = 0;
  // Cleared when the channel is destroyed inside a callback.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace kelvo::desktop
