#include "webdav/webdav_transfers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/atomic_file.h"
#include "base/create_dirs.h"
#include "base/overlapped_file_writer.h"
#include "base/unique_fd.h"
#include "os/folders/cloud_cache_record.h"
#include "webdav/partial_download_origin.h"
#include "webdav/webdav_errors.h"
#include "webdav/webdav_limits.h"
#include "webdav/webdav_operation.h"
#include "webdav/webdav_url.h"

namespace kelvo::webdav {
namespace {

void sync_folder(const std::filesystem::path& folder) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
}

// A Content-Range "bytes <first>-<last>/<total>" with <total> a length or "*".
struct ContentRange {
  uint64_t first = 0;
  uint64_t last = 0;
  std::optional<uint64_t> total;
};

// The digits at the head of `v` as a number (taken off `v`), or none when there are
// none or they overflow.
std::optional<uint64_t> take_number(std::string_view& v) {
  uint64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    const uint64_t d = static_cast<uint64_t>(v[i] - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  if (i == 0) return std::nullopt;
  v.remove_prefix(i);
  return n;
}

// The answer's Content-Range, or none when it is missing or not one whole range
// (last below first, or not below a known total).
std::optional<ContentRange> content_range_of(const ResponseHead& head) {
  auto value = head.printable_header("Content-Range");
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  while (v.starts_with(' ')) v.remove_prefix(1);
  ContentRange range;
  auto first = take_number(v);
  if (!first || !v.starts_with('-')) return std::nullopt;
  v.remove_prefix(1);
  auto last = take_number(v);
  if (!last || !v.starts_with('/')) return std::nullopt;
  v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v != "*") {
    auto total = take_number(v);
    if (!total || !v.empty()) return std::nullopt;
    range.total = total;
  }
  range.first = *first;
  range.last = *last;
  if (range.last < range.first || (range.total && range.last >= *range.total)) return std::nullopt;
  return range;
}

// A GET into memory with the body's bytes taken up to `want` (and the memory cap).
IoResult<WebdavGetResult> get_into_memory(const std::string& url, std::string_view username,
                                          std::string_view password,
                                          std::optional<std::pair<uint64_t, uint64_t>> range,
                                          uint64_t max_bytes = UINT64_MAX) {
  Request r = make_operation_request("GET", url, username, password, kGetTimeout);
  const uint64_t cap = std::min(webdav_effective_memory_cap(), max_bytes);
  uint64_t want = UINT64_MAX;
  StatusRule rule = StatusRule::get;
  if (range) {
    r.headers.push_back(
        {"Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->second)});
    const uint64_t span = range->second - range->first;
    want = span == UINT64_MAX ? UINT64_MAX : span + 1;
    rule = StatusRule::ranged;
  }
  bool wrong_encoding = false;
  bool too_large = false;
  std::string bytes;
  r.on_head = [&](const ResponseHead& head) {
    if (!webdav_map_status(rule, head.status).ok()) return BodyAction::skip;
    if (!has_identity_encoding(head)) {
      wrong_encoding = true;
      return BodyAction::skip;
    }
    auto declared = head.content_length();
    if (declared && *declared > cap && want > cap) {
      too_large = true;
      return BodyAction::skip;
    }
    // The declared length, within the caps, is taken at once rather than grown into.
    if (declared) bytes.reserve(static_cast<size_t>(std::min({*declared, cap, want})));
    return BodyAction::read;
  };
  r.body_sink = [&](std::string_view piece) {
    const uint64_t take = std::min<uint64_t>(piece.size(), want - bytes.size());
    if (bytes.size() + take > cap) {
      too_large = true;
      return false;
    }
    bytes.append(piece.substr(0, static_cast<size_t>(take)));
    return bytes.size() < want;  // false: the range is complete
  };
  auto sent = send_with_rule(r, rule);
  if (!sent.ok()) return std::move(sent).take_failure();
  if (wrong_encoding) return failure(webdav_error("unsupported_content_encoding"));
  if (too_large) return failure(webdav_error("file_too_large"));
  const BodyOutcome outcome = sent->body_outcome;
  const bool done = outcome == BodyOutcome::complete ||
                    (outcome == BodyOutcome::sink_stopped && bytes.size() == want);
  if (!done) return failure(webdav_body_error());
  return WebdavGetResult{std::move(bytes), response_etag(sent->head)};
}

void remove_quietly(const std::filesystem::path& p) {
  std::error_code ignored;
  std::filesystem::remove(p, ignored);
}

// Removes the partial file and the record of its origin (the record first: a record
// left without its partial file describes nothing a later try would resume).
void discard_partial(const std::filesystem::path& partial) {
  partial_download_origin_remove(partial);
  remove_quietly(partial);
}

// A try that ended with the partial file kept for a later resume: its bytes are synced
// and the record of its origin, when there is one, then says they are all on the disk,
// so that they are resumed after a new boot too. Nothing is said when the sync fails.
void keep_for_resume(int fd, const std::filesystem::path& partial, std::optional<PartialDownloadOrigin>& kept) {
  if (fd < 0 || !kept) return;
  struct stat st {};
  if (::fsync(fd) != 0 || ::fstat(fd, &st) != 0) return;
  PartialDownloadOrigin synced = *kept;
  synced.synced_bytes = static_cast<uint64_t>(st.st_size);
  synced.written_in_boot.reset();
  if (partial_download_origin_write(partial, synced, Durability::now).ok()) kept = std::move(synced);
}

// Whether the head of a 206 answer is the rest of the file from `offset`: one range
// from the offset to the end of a known total, as long as the body says, and, for a
// resume (`key` given), of the file the partial file came from: the ETag the resume
// named and the total it recorded.
std::optional<ContentRange> rest_of_file(const ResponseHead& head, uint64_t offset,
                                         const PartialDownloadOrigin* key) {
  auto range = content_range_of(head);
  if (!range || range->first != offset || !range->total || range->last + 1 != *range->total) return std::nullopt;
  if (auto declared = head.content_length(); declared && *declared != range->last - range->first + 1) {
    return std::nullopt;
  }
  if (key) {
    if (response_etag(head) != key->etag) return std::nullopt;
    if (key->total && *key->total != *range->total) return std::nullopt;
  }
  return range;
}

// One download attempt into `partial`, synced and renamed over `local_path` once
// complete; with `local_path` empty the whole body is left in `partial`, neither
// synced nor renamed. `kept` is the record of the partial file's origin as it stands
// beside it (kept up to date here); with `offset` above 0 it names the file being
// resumed (If-Range). `restart` is set when a resumed answer is not the rest of that
// file, and the caller then tries once more from 0.
IoStatus download_once(const std::string& url, std::string_view username, std::string_view password,
                       const std::filesystem::path& partial, const std::filesystem::path& local_path,
                       uint64_t offset, uint64_t max_bytes, mode_t mode, std::optional<PartialDownloadOrigin>& kept,
                       bool& restart, WebdavDownload& result) {
  Request r = make_operation_request("GET", url, username, password, kDownloadTimeout);
  const PartialDownloadOrigin* key = offset > 0 && kept ? &*kept : nullptr;
  if (key) {
    r.headers.push_back({"Range", "bytes=" + std::to_string(offset) + "-"});
    r.headers.push_back({"If-Range", key->etag});
  } else {
    offset = 0;
  }

  bool wrong_encoding = false;
  bool too_large = false;
  bool range_mismatch = false;
  std::optional<IoError> local_error;
  std::optional<uint64_t> expected;        // this answer's body length
  std::optional<uint64_t> expected_total;  // the whole file's, when the answer says
  uint64_t start = 0;
  UniqueFd file;
  // The file's writes run beside the socket's reads, so that receiving never waits
  // for the disk (declared after `file`: it ends first).
  std::optional<OverlappedFileWriter> writer;
  r.on_head = [&](const ResponseHead& head) {
    if (!webdav_map_status(StatusRule::ranged, head.status).ok()) return BodyAction::skip;
    if (!has_identity_encoding(head)) {
      wrong_encoding = true;
      return BodyAction::skip;
    }
    const bool append = key && head.status == 206;
    expected = head.content_length();
    expected_total = expected;
    if (head.status == 206) {
      // Appended only as the rest of the same file; without a Range asked, taken only
      // as the whole file.
      auto range = rest_of_file(head, offset, key);
      if (!range) {
        (key ? restart : range_mismatch) = true;
        return BodyAction::skip;
      }
      expected_total = range->total;
    }
    start = append ? offset : 0;
    if ((expected && *expected > max_bytes - std::min(start, max_bytes)) ||
        (expected_total && *expected_total > max_bytes)) {
      too_large = true;
      return BodyAction::skip;
    }
    auto made = create_dir_all(partial.parent_path());
    if (!made.ok()) {
      local_error = std::move(made).error();
      return BodyAction::skip;
    }
    const std::string& boot = current_boot_id();
    if (append) {
      // The bytes appended now are whole while this boot runs; the record says so,
      // never claiming synced bytes past the offset (that lowering reaches the disk
      // before the bytes past the offset are cut).
      PartialDownloadOrigin next = *kept;
      next.total = expected_total;
      next.synced_bytes = std::min(next.synced_bytes, offset);
      next.written_in_boot = boot.empty() ? std::nullopt : std::optional<std::string>(boot);
      const bool lowered = next.synced_bytes < kept->synced_bytes;
      const bool same = next.total == kept->total && next.synced_bytes == kept->synced_bytes &&
                        next.written_in_boot == kept->written_in_boot;
      IoStatus noted = same ? IoStatus{}
                            : partial_download_origin_write(partial, next,
                                                            lowered ? Durability::now : Durability::by_group_sync);
      if (noted.ok()) {
        kept = std::move(next);
        key = &*kept;
      } else if (lowered) {
        local_error = std::move(noted).error();
        return BodyAction::skip;
      }
      result.etag = kept->etag;
    } else {
      // The partial file starts over: a record that vouched for synced bytes of it is
      // gone from the disk before they are cut.
      if (kept) partial_download_origin_remove(partial, kept->synced_bytes > 0);
      kept.reset();
      key = nullptr;
      result.etag = response_etag(head);
    }
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (append ? 0 : O_TRUNC);
    file.reset(::open(partial.c_str(), flags, mode));
    if (file.get() < 0 ||
        (append && (::ftruncate(file.get(), static_cast<off_t>(offset)) != 0 ||
                    ::lseek(file.get(), 0, SEEK_END) < 0))) {
      local_error = IoError::from_errno(errno);
      file.reset();
      return BodyAction::skip;
    }
    if (!append && result.etag && is_strong_etag(*result.etag)) {
      // The file this partial file holds the head of, so that a later try can resume
      // it; not synced: a crash that loses it only costs a start from 0.
      PartialDownloadOrigin origin{*result.etag, expected_total, 0,
                                   boot.empty() ? std::nullopt : std::optional<std::string>(boot)};
      if (partial_download_origin_write(partial, origin, Durability::by_group_sync).ok()) kept = std::move(origin);
    }
    writer.emplace(file.get());
    return BodyAction::read;
  };
  uint64_t written = 0;
  r.body_sink = [&](std::string_view piece) {
    if (piece.size() > max_bytes - std::min(max_bytes, start + written)) {
      too_large = true;
      return false;
    }
    written += piece.size();
    return writer->append(piece);
  };

  auto sent = send_with_rule(r, StatusRule::ranged);
  // Every byte taken is in the file (or the writing failed) before the file is judged.
  const bool writes_failed = writer && !writer->finish().ok();
  if (!sent.ok()) return std::move(sent).take_failure();
  if (wrong_encoding) return failure(webdav_error("unsupported_content_encoding"));
  if (restart) return {};
  if (range_mismatch) return failure(webdav_error("download_range_mismatch"));
  if (local_error) return failure(std::move(*local_error));
  if (too_large) {
    file.reset();
    discard_partial(partial);
    return failure(webdav_error("file_too_large"));
  }

  const BodyOutcome outcome = sent->body_outcome;
  const uint64_t got = sent->body_bytes;
  const bool short_body = expected && got < *expected;
  if ((outcome == BodyOutcome::complete || outcome == BodyOutcome::ended_early) && short_body) {
    file.reset();
    discard_partial(partial);
    return failure(IoError::with_message(
        IoErrorKind::invalid_data,
        "download_truncated expected=" + std::to_string(*expected) + " got=" + std::to_string(got)));
  }
  if (outcome != BodyOutcome::complete || writes_failed) {
    keep_for_resume(file.get(), partial, kept);
    return failure(webdav_body_error());  // partial kept
  }

  // The whole file's length, where the answer told it, is what the partial file holds.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    IoError error = IoError::from_errno(errno);
    file.reset();
    return failure(std::move(error));
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (expected_total && size != *expected_total) {
    file.reset();
    discard_partial(partial);
    return failure(IoError::with_message(
        IoErrorKind::invalid_data,
        "download_truncated expected=" + std::to_string(*expected_total) + " got=" + std::to_string(size)));
  }
  if (local_path.empty()) {
    partial_download_origin_remove(partial);  // complete: nothing to resume
    result.size = size;
    return {};
  }
  if (::fsync(file.get()) != 0) {
    IoError error = IoError::from_errno(errno);
    file.reset();
    discard_partial(partial);
    return failure(std::move(error));
  }
  file.reset();
  if (::rename(partial.c_str(), local_path.c_str()) != 0) {
    IoError error = IoError::from_errno(errno);
    discard_partial(partial);
    return failure(std::move(error));
  }
  partial_download_origin_remove(partial);
  sync_folder(local_path.parent_path().empty() ? std::filesystem::path(".")
                                               : local_path.parent_path());
  result.size = size;
  return {};
}

uint64_t regular_file_size(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

// The open file of an upload and its size, or the system's error.
IoResult<std::pair<int, uint64_t>> open_upload(const std::filesystem::path& local_file) {
  const int fd = ::open(local_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    IoError error = IoError::from_errno(errno);
    ::close(fd);
    return failure(std::move(error));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failure(IoError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  return std::pair<int, uint64_t>{fd, static_cast<uint64_t>(st.st_size)};
}

// The PUT of `size` bytes read from `fd` at its current offset (the caller's, left open).
IoStatus put_from_open_file(std::string url, std::string_view username, std::string_view password, int fd,
                            uint64_t size, std::optional<std::string_view> if_match, StatusRule rule,
                            bool if_none_match, SentBodyDigest* digest) {
  Request r = make_operation_request("PUT", std::move(url), username, password, webdav_put_file_timeout(size));
  r.body = RequestBody::of_file(fd, size, digest);
  if (if_match) r.headers.push_back({"If-Match", std::string(*if_match)});
  if (if_none_match) r.headers.push_back({"If-None-Match", "*"});
  auto sent = send_with_rule(r, rule);
  // Fewer bytes hashed than the body holds: the digest names no whole body.
  if (digest && digest->fed != size) digest->usable = false;
  if (!sent.ok()) return std::move(sent).take_failure();
  return {};
}

IoStatus put_from_file(std::string_view server_url, std::string_view mount_point,
                       std::string_view remote_path, std::string_view username,
                       std::string_view password, const std::filesystem::path& local_file,
                       std::optional<std::string_view> if_match, StatusRule rule, bool if_none_match = false) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  if (if_match) {
    auto valid = webdav_check_etag(*if_match);
    if (!valid.ok()) return valid;
  }
  auto opened = open_upload(local_file);
  if (!opened.ok()) return std::move(opened).take_failure();
  UniqueFd file(opened->first);
  const uint64_t size = opened->second;
  return put_from_open_file(std::move(*url), username, password, file.get(), size, if_match, rule, if_none_match,
                            nullptr);
}

}  // namespace

IoResult<WebdavGetResult> webdav_get_bytes(std::string_view server_url, std::string_view mount_point,
                                           std::string_view remote_path, std::string_view username,
                                           std::string_view password) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  return get_into_memory(*url, username, password, std::nullopt);
}

IoResult<std::string> webdav_get_bytes_capped(std::string_view server_url, std::string_view mount_point,
                                             std::string_view remote_path, std::string_view username,
                                             std::string_view password, uint64_t max_bytes) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  auto got = get_into_memory(*url, username, password, std::nullopt, max_bytes);
  if (!got.ok()) return std::move(got).take_failure();
  return std::move(got->bytes);
}

IoResult<std::string> webdav_get_bytes_into(std::string_view server_url,
                                            std::string_view mount_point,
                                            std::string_view remote_path,
                                            std::string_view username, std::string_view password) {
  auto got = webdav_get_bytes(server_url, mount_point, remote_path, username, password);
  if (!got.ok()) return std::move(got).take_failure();
  return std::move(got->bytes);
}

IoResult<std::string> webdav_get_range(std::string_view server_url, std::string_view mount_point,
                                       std::string_view remote_path, std::string_view username,
                                       std::string_view password, uint64_t start, uint64_t end) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  if (end < start) return std::string();
  auto got = get_into_memory(*url, username, password, std::pair{start, end});
  if (!got.ok()) return std::move(got).take_failure();
  return std::move(got->bytes);
}

std::filesystem::path webdav_partial_download_path(const std::filesystem::path& local_path) {
  std::filesystem::path partial = local_path;
  partial += ".kelvo-partial";
  return partial;
}

uint64_t webdav_partial_download_size(const std::filesystem::path& local_path) {
  return regular_file_size(webdav_partial_download_path(local_path));
}

namespace {

IoResult<WebdavDownload> download_with_restart(std::string_view server_url, std::string_view mount_point,
                                              std::string_view remote_path, std::string_view username,
                                              std::string_view password, const std::filesystem::path& partial,
                                              const std::filesystem::path& local_path, uint64_t resume_offset,
                                              uint64_t max_bytes, mode_t mode) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  // A partial file is resumed only from the file its record names, and no further
  // than its bytes are known to be whole; without a record it starts over.
  std::optional<PartialDownloadOrigin> kept = partial_download_origin_read(partial);
  uint64_t offset = 0;
  if (resume_offset > 0 && kept) {
    offset = std::min(resume_offset, partial_download_trusted_bytes(*kept, regular_file_size(partial)));
  }
  bool restart = false;
  WebdavDownload result;
  auto status = download_once(*url, username, password, partial, local_path, offset, max_bytes, mode, kept, restart,
                              result);
  if (status.ok() && restart) {
    restart = false;
    result = {};
    status = download_once(*url, username, password, partial, local_path, 0, max_bytes, mode, kept, restart, result);
  }
  if (!status.ok()) return std::move(status).take_failure();
  return result;
}

}  // namespace

IoResult<WebdavDownload> webdav_download_through(std::string_view server_url, std::string_view mount_point,
                                                std::string_view remote_path, std::string_view username,
                                                std::string_view password, const std::filesystem::path& partial,
                                                const std::filesystem::path& local_path, uint64_t resume_offset,
                                                uint64_t max_bytes) {
  return download_with_restart(server_url, mount_point, remote_path, username, password, partial, local_path,
                               resume_offset, max_bytes, 0600);
}

IoResult<WebdavDownload> webdav_download_to_partial(std::string_view server_url, std::string_view mount_point,
                                                   std::string_view remote_path, std::string_view username,
                                                   std::string_view password, const std::filesystem::path& partial,
                                                   uint64_t resume_offset, uint64_t max_bytes) {
  return download_with_restart(server_url, mount_point, remote_path, username, password, partial, {}, resume_offset,
                               max_bytes, 0600);
}

IoStatus webdav_download_to_file(std::string_view server_url, std::string_view mount_point,
                                 std::string_view remote_path, std::string_view username,
                                 std::string_view password, const std::filesystem::path& local_path,
                                 uint64_t resume_offset) {
  auto done = download_with_restart(server_url, mount_point, remote_path, username, password,
                                    webdav_partial_download_path(local_path), local_path, resume_offset, UINT64_MAX,
                                    0666);
  if (!done.ok()) return std::move(done).take_failure();
  return {};
}

IoResult<WebdavHeadInfo> webdav_head(std::string_view server_url, std::string_view mount_point,
                                     std::string_view remote_path, std::string_view username,
                                     std::string_view password) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  Request r = make_operation_request("HEAD", std::move(*url), username, password, kHeadTimeout);
  auto sent = send_with_rule(r, StatusRule::head);
  if (!sent.ok()) return std::move(sent).take_failure();
  return WebdavHeadInfo{sent->head.content_length(), response_etag(sent->head)};
}

IoStatus webdav_put_bytes(std::string_view server_url, std::string_view mount_point,
                          std::string_view remote_path, std::string_view username,
                          std::string_view password, std::string_view bytes) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  Request r = make_operation_request("PUT", std::move(*url), username, password, kChangeTimeout);
  r.body = RequestBody::of_bytes(bytes);
  auto sent = send_with_rule(r, StatusRule::put);
  if (!sent.ok()) return std::move(sent).take_failure();
  return {};
}

IoStatus webdav_put_conditional(std::string_view server_url, std::string_view mount_point,
                                std::string_view remote_path, std::string_view username,
                                std::string_view password, std::string_view bytes,
                                std::optional<std::string_view> if_match, bool if_none_match) {
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  Request r = make_operation_request("PUT", std::move(*url), username, password, kChangeTimeout);
  if (if_match) {
    auto valid = webdav_check_etag(*if_match);
    if (!valid.ok()) return valid;
    r.headers.push_back({"If-Match", std::string(*if_match)});
  }
  if (if_none_match) r.headers.push_back({"If-None-Match", "*"});
  r.body = RequestBody::of_bytes(bytes);
  auto sent = send_with_rule(r, StatusRule::conditional);
  if (!sent.ok()) return std::move(sent).take_failure();
  return {};
}

IoStatus webdav_put_file(std::string_view server_url, std::string_view mount_point,
                         std::string_view remote_path, std::string_view username,
                         std::string_view password, const std::filesystem::path& local_file,
                         std::optional<std::string_view> if_match) {
  return put_from_file(server_url, mount_point, remote_path, username, password, local_file,
                       if_match, StatusRule::conditional);
}

IoStatus webdav_put_open_file_hashed(std::string_view server_url, std::string_view mount_point,
                                     std::string_view remote_path, std::string_view username,
                                     std::string_view password, int fd, uint64_t size,
                                     std::optional<std::string_view> if_match, std::string& sent_sha256) {
  sent_sha256.clear();
  auto url = webdav_item_url(server_url, mount_point, remote_path);
  if (!url.ok()) return std::move(url).take_failure();
  if (if_match) {
    auto valid = webdav_check_etag(*if_match);
    if (!valid.ok()) return valid;
  }
  if (fd < 0) return failure(IoError::from_errno(EBADF));
  SentBodyDigest digest;
  IoStatus put = put_from_open_file(std::move(*url), username, password, fd, size, if_match, StatusRule::conditional,
                                    false, &digest);
  if (!put.ok()) return put;
  if (digest.usable) sent_sha256 = digest.sha.final_hex();
  return {};
}

IoStatus webdav_put_file_new(std::string_view server_url, std::string_view mount_point,
                             std::string_view remote_path, std::string_view username,
                             std::string_view password, const std::filesystem::path& local_file) {
  return put_from_file(server_url, mount_point, remote_path, username, password, local_file,
                       std::nullopt, StatusRule::conditional, true);
}

IoStatus webdav_put_restore(std::string_view server_url, std::string_view mount_point,
                            std::string_view remote_path, std::string_view username,
                            std::string_view password, const std::filesystem::path& local_file) {
  return put_from_file(server_url, mount_point, remote_path, username, password, local_file,
                       std::nullopt, StatusRule::put);
}

}  // namespace kelvo::webdav
