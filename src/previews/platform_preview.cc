/*
 * Draws a file's preview PNG by the kind its extension names. render_platform_preview_with_source
 * picks the branch; the branch reads the file itself and answers a PNG or an error, and the result
 * carries the source it was drawn from. image_bytes_to_png_resized works on bytes already in
 * memory and takes no part in that dispatch. platform_preview_may_draw and
 * platform_preview_max_source_bytes judge by the name alone and open no file. No state is kept
 * between calls.
 */
#include "previews/platform_preview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "analysis/file_extension.h"
#include "base/unique_fd.h"
#include "previews/image_decode.h"
#include "previews/image_resample.h"
#include "previews/office_text_tile.h"
#include "previews/pdf_first_page.h"
#include "previews/png_codec.h"
#include "previews/preview_acceptance.h"
#include "previews/psd_composite_preview.h"
#include "previews/psd_embedded_thumbnail.h"
#include "previews/psd_layer_composer.h"
#include "previews/text_tile.h"

namespace kelvo::previews {
namespace {

// Compared exactly, in lower case and without a dot. The length must change with the list: one too
// large would leave empty entries, which the empty kind of a file without an extension would
// match.
constexpr std::array<std::string_view, 25> kTextExtensions = {
    "md",  "js",  "ts",  "rs",  "py",  "go",  "txt",  "mdx",  "xml",  "htm",  "css",   "mjs",  "cjs",
    "tsx", "jsx", "yml", "csv", "log", "sql", "json", "html", "yaml", "java", "jsonc", "swift"};
constexpr std::array<std::string_view, 7> kImageExtensions = {"png", "jpg", "bmp", "tif", "jpeg", "webp", "tiff"};

IoError preview_failed(IoErrorKind kind = IoErrorKind::other) {
  return IoError::with_message(kind, "preview_failed");
}

// At most `limit` bytes of the file at `path`, read once.
IoResult<std::string> read_head(const std::filesystem::path& path, uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return failure(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failure(IoError::from_errno(errno));
  // At least 1 byte and at most limit: a file of size 0 still gets a read. Callers pass their
  // maximum plus one, so a file over the maximum shows as a result longer than it, without the
  // rest being read.
  std::string bytes(size_t(std::min<uint64_t>(std::max<uint64_t>(uint64_t(std::max<off_t>(st.st_size, 0)), 1), limit)),
                    '\0');
  size_t got = 0;
  while (got < bytes.size()) {  // one read for a regular file; a short one only at its end
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(IoError::from_errno(errno));
    if (n == 0) break;
    got += size_t(n);
  }
  // Drops the zero bytes left when the file turned out shorter than the buffer.
  bytes.resize(got);
  return bytes;
}

// Follows links and answers true for whatever exists and is not a directory; a failed stat, for
// whatever reason, counts as no.
bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Encodes RGB when every pixel is opaque, RGBA otherwise.
Result<std::string> encode_png(const RgbaImage& image) {
  const bool opaque = [&] {
    for (size_t i = 3; i < image.pixels.size(); i += 4)
      if (image.pixels[i] != 255) return false;
    return true;
  }();
  if (!opaque) return encode_png_rgba(image);
  RgbImage rgb{image.width, image.height, std::vector<uint8_t>(size_t(image.width) * image.height * 3)};
  for (size_t i = 0, j = 0; i < image.pixels.size(); i += 4, j += 3) {
    rgb.pixels[j] = image.pixels[i];
    rgb.pixels[j + 1] = image.pixels[i + 1];
    rgb.pixels[j + 2] = image.pixels[i + 2];
  }
  return encode_png_rgb(rgb);
}

// `own_long_side`: the picture's longer side at its own size, once decoded.
IoResult<std::string> image_branch(const std::filesystem::path& path, uint32_t max_px, uint32_t& own_long_side) {
  auto bytes = read_head(path, kImageFileMaxBytes + 1);
  if (!bytes || bytes->size() > kImageFileMaxBytes) return failure(preview_failed());
  auto decoded = decode_image(*bytes, max_px);
  bytes->clear();
  if (!decoded || decoded->source_width == 0 || decoded->source_height == 0) return failure(preview_failed());
  own_long_side = std::max(decoded->source_width, decoded->source_height);
  // The source's own sides, not the decoded image's, decide the target, so the proportions come
  // from the original even where the two differ.
  const PictureSize size =
      scale_to_fit(decoded->source_width, decoded->source_height, max_px, max_px, ScalePrecision::kDouble);
  const RgbaImage& image = decoded->image;
  auto png = image.width == size.width && image.height == size.height
                 ? encode_png(image)
                 : encode_png(resize_rgba(image, size.width, size.height,
                                          preview_filter(image.width, image.height, size.width, size.height)));
  if (!png) return failure(IoError::with_message(IoErrorKind::other, png.error()));
  if (png->empty()) return failure(preview_failed());
  return std::move(*png);
}

// A PDF, or an Illustrator file saved with PDF content (its "%PDF" header within its
// first KiB): the picture of its first page. An Illustrator file without PDF content is
// not drawn.
IoResult<std::string> pdf_branch(const std::filesystem::path& path, bool illustrator, uint32_t max_px) {
  auto bytes = read_head(path, kPdfPreviewMaxBytes + 1);
  if (!bytes) return failure(preview_failed());
  // Tested before the size, so a huge Illustrator file without the header is unsupported, not
  // failed. The whole mark must lie in the first 1024 bytes: starting at offset 1020 it is found,
  // at 1021 it is not.
  if (illustrator && std::string_view(*bytes).substr(0, 1024).find("%PDF") == std::string_view::npos) {
    return failure(IoError::with_message(IoErrorKind::unsupported, "preview_not_supported"));
  }
  if (bytes->size() > kPdfPreviewMaxBytes) return failure(preview_failed());
  auto page = render_pdf_first_page(*bytes, max_px);
  bytes->clear();
  // A missing helper, a passed deadline and an unreadable document all end in the same
  // preview_failed.
  if (!page) return failure(preview_failed());
  auto png = encode_png(*page);
  if (!png) return failure(IoError::with_message(IoErrorKind::other, png.error()));
  if (png->empty()) return failure(preview_failed());
  return std::move(*png);
}

}  // namespace

std::string_view preview_source_name(PreviewSource source) {
  switch (source) {
    case PreviewSource::composite: return "composite";
    case PreviewSource::layers: return "layers";
    case PreviewSource::header_thumbnail: return "header_thumbnail";
    case PreviewSource::header_thumbnail_no_composite: return "header_thumbnail_no_composite";
    case PreviewSource::picture: return "picture";
    case PreviewSource::text_tile: return "text_tile";
    case PreviewSource::office_tile: return "office_tile";
    case PreviewSource::pdf_page: return "pdf_page";
  }
  return "unknown";
}

// Answers the first PNG that is_valid_preview_png accepts; a rejected one counts as a failed one.
// The head decides what is tried: composite then thumbnail, or, when the file is known to have no
// real composite, layers then thumbnail. Layers are therefore not tried after a composite that
// failed to draw.
IoResult<PlatformPreview> render_psd_preview(const std::filesystem::path& path, std::string_view file_name,
                                             uint32_t max_px) {
  if (!names_regular_file(path)) return failure(preview_failed());
  // The header and resources first: they say whether the composite is worth reading.
  auto head = read_psd_head(path, kPsdThumbnailReadMaxBytes);
  // Just a definite false counts. When the head could not be read, the composite is still tried;
  // the lack of a head matters only at the thumbnail, which is taken from it.
  const bool no_composite = head && psd_has_real_merged_data(*head) == false;
  if (!no_composite) {
    if (auto composite = render_psd_composite(path, max_px);
        composite && is_valid_preview_png(*composite, file_name)) {
      return PlatformPreview{std::move(*composite), PreviewSource::composite};
    }
  }
  if (no_composite) {
    // Saved without a composite: drawn from its layers when they are all of kinds the
    // composer draws.
    if (auto composed = compose_psd_layers(path, max_px); composed && is_valid_preview_png(*composed, file_name)) {
      return PlatformPreview{std::move(*composed), PreviewSource::layers};
    }
  }
  if (!head) return failure(preview_failed());
  auto png = psd_thumbnail_png(*head, max_px);
  if (!png || png->empty() || !is_valid_preview_png(*png, file_name)) return failure(preview_failed());
  return PlatformPreview{std::move(*png),
                         no_composite ? PreviewSource::header_thumbnail_no_composite : PreviewSource::header_thumbnail};
}

bool is_text_file_extension(std::string_view ext) {
  return std::find(kTextExtensions.begin(), kTextExtensions.end(), ext) != kTextExtensions.end();
}

// Drops the source and own_long_side; errors pass through as they are.
IoResult<std::string> render_platform_preview(const std::filesystem::path& path, std::string_view file_name,
                                              uint32_t max_px) {
  auto rendered = render_platform_preview_with_source(path, file_name, max_px);
  if (!rendered) return std::move(rendered).take_failure();
  return std::move(rendered->png);
}

namespace {

// The kinds (lower-case extensions) the dispatch below draws.
bool drawn_kind(std::string_view kind) {
  // Has to list the same kinds as the dispatch in render_platform_preview_with_source: a kind in
  // one alone would be promised and then refused, or drawn though announced as not drawable.
  return kind == "psd" || kind == "psb" || kind == "pdf" || kind == "ai" ||
         std::find(kImageExtensions.begin(), kImageExtensions.end(), kind) != kImageExtensions.end() ||
         is_text_file_extension(kind) || is_office_document_extension(kind);
}

}  // namespace

// For a name without an extension this is false, although the renderer would then go by the path's
// own extension.
bool platform_preview_may_draw(std::string_view file_name) {
  const std::optional<std::string> ext = analysis::file_name_extension(file_name);
  return ext && drawn_kind(*ext);
}

// None means that no maximum is given here: for a missing extension, a kind that is not drawn, or
// a drawn one such as psd, psb or text.
std::optional<uint64_t> platform_preview_max_source_bytes(std::string_view file_name) {
  const std::optional<std::string> ext = analysis::file_name_extension(file_name);
  if (!ext) return std::nullopt;
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), *ext) != kImageExtensions.end())
    return kImageFileMaxBytes;
  if (*ext == "pdf" || *ext == "ai") return kPdfPreviewMaxBytes;
  if (is_office_document_extension(*ext)) return kOfficeTileMaxBytes;
  return std::nullopt;
}

// The size is checked first, then the file, then the kind, so a missing file is not_found even
// when its kind could not be drawn.
IoResult<PlatformPreview> render_platform_preview_with_source(const std::filesystem::path& path,
                                                              std::string_view file_name, uint32_t max_px) {
  if (max_px == 0) return failure(IoError::with_message(IoErrorKind::invalid_input, "max_px"));
  if (!names_regular_file(path)) return failure(preview_failed(IoErrorKind::not_found));
  // Example: file_name "notes" with a path ending in "ab12.txt" has no extension of its own, so
  // named becomes "ab12.txt" and kind "txt".
  std::optional<std::string> ext = analysis::file_name_extension(file_name);
  // The name whose extension chose the kind.
  const std::string named = ext ? std::string(file_name) : path.filename().string();
  if (!ext) ext = analysis::file_name_extension(named);
  const std::string kind = ext.value_or("");
  auto from = [](IoResult<std::string> png, PreviewSource source) -> IoResult<PlatformPreview> {
    if (!png) return std::move(png).take_failure();
    return PlatformPreview{std::move(*png), source};
  };
  if (kind == "psd" || kind == "psb") return render_psd_preview(path, file_name, max_px);
  if (std::find(kImageExtensions.begin(), kImageExtensions.end(), kind) != kImageExtensions.end()) {
    uint32_t own_long_side = 0;
    // image_branch has filled own_long_side by the time this returns; the other branches of this
    // function leave that field unset.
    auto drawn = from(image_branch(path, max_px, own_long_side), PreviewSource::picture);
    if (drawn) drawn->own_long_side = own_long_side;
    return drawn;
  }
  if (kind == "pdf" || kind == "ai") return from(pdf_branch(path, kind == "ai", max_px), PreviewSource::pdf_page);
  if (is_text_file_extension(kind)) return from(render_text_tile(path, max_px), PreviewSource::text_tile);
  if (is_office_document_extension(kind)) {
    // The document reader gets named, not file_name, because it needs the name whose extension
    // chose the kind, which may be the path's.
    return from(render_office_text_tile(path, named, max_px), PreviewSource::office_tile);
  }
  // A kind drawn_kind lists is drawn above.
  return failure(IoError::with_message(IoErrorKind::unsupported, "preview_not_supported"));
}

// Does not enlarge: max_px 0, or one not below the longer side, keeps the picture's own size. An
// 800 x 600 picture stays so at max_px 1000, while 400 sends it through fit_within. Unlike
// image_branch, a failed decode keeps the decoder's own message, as invalid_data.
IoResult<std::string> image_bytes_to_png_resized(std::string_view bytes, uint32_t max_px) {
  auto decoded = decode_image(bytes, max_px);
  if (!decoded) return failure(IoError::with_message(IoErrorKind::invalid_data, decoded.error()));
  const uint32_t w = decoded->source_width, h = decoded->source_height;
  if (w == 0 || h == 0) return failure(IoError::with_message(IoErrorKind::invalid_data, "preview_failed"));
  PictureSize size{w, h};
  if (max_px != 0 && max_px < std::max(w, h)) size = fit_within(w, h, max_px);
  const RgbaImage& image = decoded->image;
  auto png = image.width == size.width && image.height == size.height
                 ? encode_png(image)
                 : encode_png(resize_rgba(image, size.width, size.height));
  if (!png) return failure(IoError::with_message(IoErrorKind::other, png.error()));
  return std::move(*png);
}

}  // namespace kelvo::previews
