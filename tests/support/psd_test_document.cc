/*
 * Builds Photoshop documents in memory or on disk, field by field in big-endian order. For a
 * composite, composite_head() produces the bytes up to and including the compression field, then
 * write_composite() sends rows made by stored_row() to a PsdSink as raw, PackBits or zlib data.
 * Text layers are built from the inside out, because a length stands before the data it counts:
 * engine data goes into a type tool block, that into a layer record, and the records into a
 * section the caller can put in PsdCompositeSpec::layer_data.
 */
#include "support/psd_test_document.h"

#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace kelvo::testing {
namespace {

// Writes the low 16 bits, high byte first, and drops the bits above them: 0x1234 becomes 12 34.
// The wider writers below are built on it, so the byte order is decided here.
void put_u16(std::string& out, uint32_t v) {
  out.push_back(char((v >> 8) & 0xff));
  out.push_back(char(v & 0xff));
}

void put_u32(std::string& out, uint32_t v) {
  put_u16(out, v >> 16);
  put_u16(out, v & 0xffff);
}

void put_u64(std::string& out, uint64_t v) {
  put_u32(out, uint32_t(v >> 32));
  put_u32(out, uint32_t(v & 0xffffffffu));
}

// The image resources of a composite document: a small named block readers pass
// over, then the JPEG thumbnail when asked for.
std::string composite_resources(const PsdCompositeSpec& spec) {
  std::string resources;
  if (spec.placeholder_resource) {
    resources += spec.resource_signature;
    put_u16(resources, 1005);
    // The name is a length byte and three letters, four bytes in all, so it needs no pad. The
    // three data bytes do, and the NUL after them is left out of the stored length.
    resources.push_back(char(3));
    resources += "abc";
    put_u32(resources, 3);
    resources += "xyz";
    resources.push_back('\0');
  }
  if (spec.has_real_merged_data) {
    // Version info: version, the flag, writer and reader names (counted UTF-16), the
    // file version.
    std::string info;
    put_u32(info, 1);
    info.push_back(char(*spec.has_real_merged_data ? 1 : 0));
    for (std::string_view name : {"Adobe Photoshop", "Adobe Photoshop 2024"}) {
      put_u32(info, uint32_t(name.size()));
      for (char c : name) put_u16(info, uint8_t(c));
    }
    put_u32(info, 1);
    resources += spec.resource_signature;
    put_u16(resources, 1057);
    resources.append(2, '\0');
    put_u32(resources, uint32_t(info.size()));
    resources += info;
    // With these two names info has 4 + 1 + 34 + 44 + 4 = 87 bytes, so a pad byte follows, which
    // the stored size of 87 leaves out.
    if (info.size() % 2 == 1) resources.push_back('\0');
  }
  if (spec.thumbnail_resource == 0) return resources;
  const std::string jpeg = spec.thumbnail_jpeg.empty() ? make_test_jpeg(160, 106) : spec.thumbnail_jpeg;
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  tjhandle handle = tjInitDecompress();
  tjDecompressHeader3(handle, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &width, &height,
                      &subsampling, &colourspace);
  tjDestroy(handle);
  std::string data;
  put_u32(data, 1);  // JPEG RGB
  put_u32(data, uint32_t(width));
  put_u32(data, uint32_t(height));
  put_u32(data, uint32_t(width) * 3);
  put_u32(data, uint32_t(width) * 3 * uint32_t(height));
  put_u32(data, uint32_t(jpeg.size()));
  put_u16(data, 24);
  put_u16(data, 1);
  data += jpeg;
  resources += spec.resource_signature;
  put_u16(resources, spec.thumbnail_resource);
  resources.append(2, '\0');
  put_u32(resources, uint32_t(data.size()));
  resources += data;
  if (data.size() % 2 == 1) resources.push_back('\0');
  return resources;
}

// Everything before the image data, the compression field included.
std::string composite_head(const PsdCompositeSpec& spec) {
  std::string out = "8BPS";
  put_u16(out, spec.version);
  out.append(6, '\0');
  put_u16(out, spec.channels);
  put_u32(out, spec.height);
  put_u32(out, spec.width);
  put_u16(out, spec.depth);
  put_u16(out, spec.mode);
  put_u32(out, uint32_t(spec.colour_mode_data.size()));
  out += spec.colour_mode_data;
  const std::string resources = composite_resources(spec);
  put_u32(out, uint32_t(resources.size()));
  out += resources;
  // An override changes the stored length alone; layer_data is still written in full, so a test
  // can make the two disagree.
  const uint64_t layer_length = spec.layer_length.value_or(spec.layer_data.size());
  if (spec.version == 2) {
    put_u64(out, layer_length);
  } else {
    put_u32(out, uint32_t(layer_length));
  }
  out += spec.layer_data;
  put_u16(out, spec.compression);
  return out;
}

// One stored row of `channel`: the 8-bit values, widened to two bytes (value, then its
// complement) at depth 16, or four (a big-endian float) at depth 32; packed eight to
// a byte, a bit set for a dark sample, at depth 1.
void stored_row(const PsdCompositeSpec& spec, uint16_t channel, uint32_t y, std::vector<uint8_t>& values,
                std::string& out) {
  if (spec.row) {
    spec.row(channel, y, values.data());
  } else {
    for (uint32_t x = 0; x < spec.width; ++x) {
      values[x] = spec.sample ? spec.sample(channel, x, y) : psd_test_gradient(channel, x, y);
    }
  }
  out.clear();
  if (spec.depth == 1) {
    // Rounds up to whole bytes and leaves unused low bits at 0. With width 10 there are two bytes,
    // and a dark sample at x = 9 sets 0x40 in the second.
    out.assign((spec.width + 7) / 8, '\0');
    for (uint32_t x = 0; x < spec.width; ++x) {
      if (values[x] < 128) out[x / 8] = char(uint8_t(out[x / 8]) | (0x80 >> (x % 8)));
    }
  } else if (spec.depth == 32) {
    for (uint32_t x = 0; x < spec.width; ++x) {
      const float v = spec.float_sample ? spec.float_sample(channel, x, y) : values[x] / 255.0f;
      uint32_t bits = 0;
      std::memcpy(&bits, &v, 4);
      put_u32(out, bits);
    }
  } else if (spec.depth == 16) {
    for (uint8_t v : values) {
      out.push_back(char(v));
      out.push_back(char(~v));
    }
  } else {
    out.assign(values.begin(), values.end());
  }
}

// Where the document's bytes go: a string, or a file written as they come.
class PsdSink {
 public:
  explicit PsdSink(std::string* memory) : memory_(memory) {}
  explicit PsdSink(const std::filesystem::path& path) : file_(path, std::ios::binary | std::ios::trunc) {
    if (!file_) throw std::runtime_error("cannot write " + path.string());
  }
  void write(std::string_view bytes) {
    if (memory_ != nullptr) {
      memory_->append(bytes);
      return;
    }
    file_.write(bytes.data(), std::streamsize(bytes.size()));
    if (!file_) throw std::runtime_error("write failed");
  }

 private:
  std::string* memory_ = nullptr;
  std::ofstream file_;
};

// A stored row as ZIP with prediction keeps it: the differences of its samples (16
// bits: of each big-endian sample; 32 bits: the row's bytes regrouped, every sample's
// first byte, then every second ..., and then differenced byte by byte).
void predict_row(uint16_t depth, std::string& row) {
  if (depth == 32) {
    const size_t width = row.size() / 4;
    std::string planar(row.size(), '\0');
    for (size_t x = 0; x < width; ++x) {
      // With two samples, byte 2 of sample 1 moves from index 6 to 2 * 2 + 1 = 5. The regrouped
      // row then goes on to the byte differences at the end.
      for (size_t b = 0; b < 4; ++b) planar[b * width + x] = row[x * 4 + b];
    }
    row = planar;
  }
  if (depth == 16) {
    // Works from the last sample back to the second, because each difference needs the sample
    // before it unchanged. The first sample stays as it is. The subtraction wraps modulo 65536:
    // 0AF5 after 03FC is stored as 06F9.
    for (size_t i = row.size() & ~size_t(1); i >= 4; i -= 2) {
      const size_t at = i - 2;
      const uint16_t v = uint16_t(uint8_t(row[at]) << 8 | uint8_t(row[at + 1]));
      const uint16_t before = uint16_t(uint8_t(row[at - 2]) << 8 | uint8_t(row[at - 1]));
      const uint16_t d = uint16_t(v - before);
      row[at] = char(d >> 8);
      row[at + 1] = char(d);
    }
    return;
  }
  // Runs backwards for the same reason; i-- > 1 stops after index 1, so byte 0 is kept and an
  // empty row is left alone.
  for (size_t i = row.size(); i-- > 1;) row[i] = char(uint8_t(row[i]) - uint8_t(row[i - 1]));
}

// One zlib stream over every row of every channel, written as it is made.
void write_zip_composite(const PsdCompositeSpec& spec, PsdSink& sink) {
  z_stream z{};
  if (deflateInit(&z, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit");
  std::vector<uint8_t> values(spec.width);
  std::string row;
  std::string out(64 * 1024, '\0');
  // Hands the current input to deflate and drains the output buffer as often as it fills. A call
  // that leaves room in the buffer has taken all the input, or with Z_FINISH has ended the stream,
  // so row can be reused once pump returns.
  auto pump = [&](int flush) {
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = uInt(out.size());
      deflate(&z, flush);
      sink.write(std::string_view(out.data(), out.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  for (uint16_t c = 0; c < spec.channels; ++c) {
    for (uint32_t y = 0; y < spec.height; ++y) {
      stored_row(spec, c, y, values, row);
      if (spec.compression == 3) predict_row(spec.depth, row);
      z.next_in = reinterpret_cast<Bytef*>(row.data());
      z.avail_in = uInt(row.size());
      pump(Z_NO_FLUSH);
    }
  }
  pump(Z_FINISH);
  deflateEnd(&z);
}

void write_composite(const PsdCompositeSpec& spec, PsdSink& sink) {
  sink.write(composite_head(spec));
  if (spec.compression == 2 || spec.compression == 3) return write_zip_composite(spec, sink);
  std::vector<uint8_t> values(spec.width);
  std::string row;
  if (spec.compression != 1) {
    for (uint16_t c = 0; c < spec.channels; ++c) {
      for (uint32_t y = 0; y < spec.height; ++y) {
        stored_row(spec, c, y, values, row);
        sink.write(row);
      }
    }
    return;
  }
  // Run-length: the byte counts of every row first, so the rows are encoded before
  // anything is written; a row equal to the one before it reuses its encoding.
  std::vector<std::string> encoded;
  std::vector<uint32_t> which;
  std::string previous;
  for (uint16_t c = 0; c < spec.channels; ++c) {
    for (uint32_t y = 0; y < spec.height; ++y) {
      stored_row(spec, c, y, values, row);
      // Compares with the previous row alone, across channel borders too. The default 64 x 48
      // gradient needs 1 + 48 + 1 = 50 encodings for its 144 rows, since the rows of channels 0
      // and 2 do not depend on y.
      if (encoded.empty() || row != previous) {
        encoded.push_back(psd_test_packbits(row));
        previous = row;
      }
      which.push_back(uint32_t(encoded.size() - 1));
    }
  }
  std::string table;
  for (uint32_t index : which) {
    if (spec.version == 2) {
      put_u32(table, uint32_t(encoded[index].size()));
    } else {
      // Keeps the low 16 bits, so a packed row of a version 1 document has to stay under 65536
      // bytes.
      put_u16(table, uint32_t(encoded[index].size()));
    }
  }
  sink.write(table);
  for (uint32_t index : which) sink.write(encoded[index]);
}

}  // namespace

// The cast wraps modulo 256: in channel 0, x = 36 gives 255 and x = 37 gives 6.
uint8_t psd_test_gradient(uint16_t channel, uint32_t x, uint32_t y) {
  if (channel == 0) return uint8_t(x * 7 + 3);
  if (channel == 1) return uint8_t(y * 5 + 11);
  return uint8_t(40 * channel + 20);
}

std::string psd_test_packbits(const std::string& row) {
  std::string out;
  size_t i = 0;
  while (i < row.size()) {
    size_t run = 1;
    while (i + run < row.size() && run < 128 && row[i + run] == row[i]) ++run;
    // A run of n bytes, at most 128, is stored as 257 - n and the byte; a literal of n bytes is
    // stored as n - 1 and the bytes. A pair stays in the literal, so aabbbb becomes 01 61 61 FD
    // 62.
    if (run >= 3) {
      out.push_back(char(257 - run));
      out.push_back(row[i]);
      i += run;
      continue;
    }
    // A literal up to the next run of three (or 128 bytes).
    size_t end = i;
    while (end < row.size() && end - i < 128) {
      // This cannot match at i itself, because a run of three there was taken above. The literal
      // therefore holds at least one byte and the outer loop advances.
      if (end + 2 < row.size() && row[end] == row[end + 1] && row[end] == row[end + 2]) break;
      ++end;
    }
    out.push_back(char(end - i - 1));
    out.append(row, i, end - i);
    i = end;
  }
  return out;
}

std::string make_test_psd_composite(const PsdCompositeSpec& spec) {
  std::string out;
  PsdSink sink(&out);
  write_composite(spec, sink);
  return out;
}

void write_test_psd_composite(const std::filesystem::path& path, const PsdCompositeSpec& spec) {
  PsdSink sink(path);
  write_composite(spec, sink);
}

uint64_t psd_test_compression_offset(const PsdCompositeSpec& spec) {
  PsdCompositeSpec head_only = spec;
  // The head ends with the two-byte compression field. For a default spec the sections before it
  // take 26 + 4 + 22 + 4 = 56 bytes, so the offset is 56.
  return composite_head(head_only).size() - 2;
}

std::string make_test_jpeg(uint32_t width, uint32_t height) {
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      unsigned char* p = &rgb[(size_t(y) * width + x) * 3];
      p[0] = static_cast<unsigned char>(60 + (x * 150) / (width ? width : 1));
      p[1] = static_cast<unsigned char>(80 + (y * 120) / (height ? height : 1));
      p[2] = 120;
    }
  }
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A null buffer with size 0 and no flags lets the library allocate the output, which is why
  // tjFree releases it. The 0 after the width says the rows are tightly packed.
  const int rc = tjCompress2(handle, rgb.data(), int(width), 0, int(height), TJPF_RGB, &jpeg, &size, TJSAMP_420,
                             90, 0);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  if (out.empty()) throw std::runtime_error("make_test_jpeg failed");
  return out;
}

std::string make_test_psd(const PsdTestSpec& spec) {
  PsdCompositeSpec composite;
  composite.width = spec.canvas_width;
  composite.height = spec.canvas_height;
  composite.version = spec.version;
  composite.thumbnail_resource = spec.thumbnail_resource;
  composite.thumbnail_jpeg = spec.jpeg;
  std::string out = composite_head(composite);
  // A full raw composite at the default 1200 x 800 would need 2,880,000 bytes; these 12 suit
  // readers that stop before the image data.
  out.append(size_t(3) * 4, '\x7f');  // a few composite bytes (not a full image)
  return out;
}

}  // namespace kelvo::testing

namespace kelvo::testing {
namespace {

// UTF-8 as UTF-16 code units.
std::u16string utf16_units(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    const auto b = uint8_t(text[i]);
    char32_t c = b;
    size_t n = 1;
    // The lead byte gives the sequence length and the top bits of the code point. A sequence cut
    // off by the end of the text uses the bytes present; i then passes the end and the loop stops.
    if (b >= 0xF0) {
      c = b & 0x07;
      n = 4;
    } else if (b >= 0xE0) {
      c = b & 0x0F;
      n = 3;
    } else if (b >= 0xC0) {
      c = b & 0x1F;
      n = 2;
    }
    for (size_t k = 1; k < n && i + k < text.size(); ++k) c = (c << 6) | (uint8_t(text[i + k]) & 0x3F);
    i += n;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, which splits into D83D and DE00, so it counts as two units in the
      // lengths built from this.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// An engine-data string: "(", FE FF, the UTF-16 bytes with ( ) \ escaped, ")".
std::string engine_string(std::string_view text) {
  std::string out = "(\xFE\xFF";
  for (char16_t unit : utf16_units(text)) {
    for (char byte : {char(unit >> 8), char(unit & 0xFF)}) {
      // Escaping is done per byte, not per unit: U+0128 has 28, the code of '(', as its low byte
      // and is written as 01 5C 28.
      if (byte == '(' || byte == ')' || byte == '\\') out.push_back('\\');
      out.push_back(byte);
    }
  }
  out.push_back(')');
  return out;
}

void put_double(std::string& out, double v) {
  uint64_t bits = 0;
  std::memcpy(&bits, &v, 8);
  put_u64(out, bits);
}

// A descriptor key or class id: a four-character id as 0 and its bytes, a longer one
// as its length and bytes.
void put_key(std::string& out, std::string_view key) {
  // The trailing space in "Txt " matters: it makes the key four characters long, so a 0 is
  // written, while TextIndex gets a 9.
  put_u32(out, key.size() == 4 ? 0 : uint32_t(key.size()));
  out += key;
}

// A descriptor's Unicode string: the count of UTF-16 units (with a closing NUL) and them.
void put_unicode(std::string& out, std::string_view text) {
  const std::u16string units = utf16_units(text);
  put_u32(out, uint32_t(units.size() + 1));
  for (char16_t unit : units) put_u16(out, unit);
  put_u16(out, 0);
}

void put_enum(std::string& out, std::string_view key, std::string_view type, std::string_view value) {
  put_key(out, key);
  out += "enum";
  put_key(out, type);
  put_key(out, value);
}

void put_double_item(std::string& out, std::string_view key, double v) {
  put_key(out, key);
  out += "doub";
  put_double(out, v);
}

// A descriptor: its (empty) name, class id and items.
std::string descriptor(std::string_view class_id, uint32_t count, const std::string& items) {
  std::string out;
  put_unicode(out, "");
  put_key(out, class_id);
  // The count comes from the caller and is not checked against items, so adding an item to a
  // descriptor means raising the number passed in.
  put_u32(out, count);
  return out + items;
}

}  // namespace

std::string psd_test_type_tool_block(const PsdTextLayer& layer, uint32_t index) {
  std::string out;
  put_u16(out, 1);
  // An identity matrix and then the offset: each layer sits 40 below the one before, at y = 20,
  // 60, 100.
  for (double v : {1.0, 0.0, 0.0, 1.0, 10.0, 20.0 + 40.0 * index}) put_double(out, v);
  put_u16(out, 50);
  put_u32(out, 16);
  std::string items;
  put_key(items, "Txt ");
  items += "TEXT";
  put_unicode(items, layer.text);
  put_enum(items, "textGridding", "textGridding", "None");
  put_enum(items, "Ornt", "Ornt", "Hrzn");
  put_enum(items, "AntA", "Annt", "antiAliasSharp");
  put_key(items, "TextIndex");
  items += "long";
  put_u32(items, index);
  put_key(items, "EngineData");
  items += "tdta";
  const std::string engine = psd_test_engine_data(layer);
  put_u32(items, uint32_t(engine.size()));
  items += engine;
  out += descriptor("TxLr", 6, items);
  put_u16(out, 1);
  put_u32(out, 16);
  std::string warp;
  put_enum(warp, "warpStyle", "warpStyle", "warpNone");
  put_double_item(warp, "warpValue", 0);
  put_double_item(warp, "warpPerspective", 0);
  put_double_item(warp, "warpPerspectiveOther", 0);
  put_enum(warp, "warpRotate", "Ornt", "Hrzn");
  out += descriptor("warp", 5, warp);
  // The zeros added after these bounds to reach a multiple of 4 are part of the returned data, so
  // the block's stored length includes them.
  for (uint32_t v : {0u, 0u, 180u, 30u}) put_u32(out, v);
  while (out.size() % 4 != 0) out.push_back('\0');
  return out;
}

namespace {

void put_tagged_block(std::string& out, std::string_view key, const std::string& data) {
  out += "8BIM";
  out += key;
  // The stored length is that of data alone; the pad byte after odd data lies outside it.
  put_u32(out, uint32_t(data.size()));
  out += data;
  if (data.size() % 2 == 1) out.push_back('\0');
}

// The style sheet and font set of the engine data's two resource dictionaries.
std::string engine_resources(const PsdTextLayer& layer) {
  std::string out = "\t<<\n\t\t/StyleSheetSet [\n\t\t<<\n\t\t\t/Name " + engine_string("Normal RGB") +
                    "\n\t\t\t/StyleSheetData\n\t\t\t<<\n\t\t\t\t/Font 0\n\t\t\t\t/FontSize 12.0\n\t\t\t>>\n\t\t>>\n"
                    "\t\t]\n\t\t/FontSet [\n";
  for (const std::string& font : layer.font_set) {
    out += "\t\t<<\n\t\t\t/Name " + engine_string(font) +
           "\n\t\t\t/Script 0\n\t\t\t/FontType 1\n\t\t\t/Synthetic 0\n\t\t>>\n";
  }
  out += "\t\t]\n\t\t/SuperscriptSize .583\n\t>>\n";
  return out;
}

}  // namespace

std::string psd_test_engine_data(const PsdTextLayer& layer) {
  const uint32_t units = uint32_t(utf16_units(layer.text).size());
  std::vector<PsdTextRun> runs = layer.runs;
  // A text without runs gets one run of all its units in font 0, so the style run's two arrays are
  // not empty.
  if (runs.empty()) runs.push_back({0, units});
  std::string lengths;
  // Lengths follow the order of the runs, as /RunArray does, because the two arrays are matched by
  // position: runs of 3 and 2 give [ 3 2 ]. They are not checked against the text, so the caller
  // has to make them add up to units.
  for (const PsdTextRun& run : runs) lengths += " " + std::to_string(run.length);
  std::string out = "\n\n<<\n\t/EngineDict\n\t<<\n\t\t/Editor\n\t\t<<\n\t\t\t/Text " + engine_string(layer.text) +
                    "\n\t\t>>\n"
                    "\t\t/ParagraphRun\n\t\t<<\n\t\t\t/DefaultRunData\n\t\t\t<<\n\t\t\t\t/ParagraphSheet\n"
                    "\t\t\t\t<<\n\t\t\t\t\t/DefaultStyleSheet 0\n\t\t\t\t\t/Properties\n\t\t\t\t\t<<\n\t\t\t\t\t>>\n"
                    "\t\t\t\t>>\n\t\t\t>>\n\t\t\t/RunArray [\n\t\t\t<<\n\t\t\t\t/ParagraphSheet\n\t\t\t\t<<\n"
                    "\t\t\t\t\t/DefaultStyleSheet 0\n\t\t\t\t\t/Properties\n\t\t\t\t\t<<\n"
                    "\t\t\t\t\t\t/Justification 0\n\t\t\t\t\t\t/AutoLeading 1.2\n\t\t\t\t\t>>\n\t\t\t\t>>\n"
                    "\t\t\t\t/Adjustments\n\t\t\t\t<<\n\t\t\t\t\t/Axis [ 1.0 0.0 1.0 ]\n\t\t\t\t\t/XY [ 0.0 0.0 ]\n"
                    "\t\t\t\t>>\n\t\t\t>>\n\t\t\t]\n\t\t\t/RunLengthArray [ " +
                    std::to_string(units) + " ]\n\t\t\t/IsJoinable 1\n\t\t>>\n"
                    "\t\t/StyleRun\n\t\t<<\n\t\t\t/DefaultRunData\n\t\t\t<<\n\t\t\t\t/StyleSheet\n\t\t\t\t<<\n"
                    "\t\t\t\t\t/StyleSheetData\n\t\t\t\t\t<<\n\t\t\t\t\t>>\n\t\t\t\t>>\n\t\t\t>>\n\t\t\t/RunArray [\n";
  for (const PsdTextRun& run : runs) {
    out += "\t\t\t<<\n\t\t\t\t/StyleSheet\n\t\t\t\t<<\n\t\t\t\t\t/StyleSheetData\n\t\t\t\t\t<<\n\t\t\t\t\t\t/Font " +
           std::to_string(run.font) +
           "\n\t\t\t\t\t\t/FontSize 24.0\n\t\t\t\t\t\t/FauxBold false\n\t\t\t\t\t\t/AutoKerning true\n"
           "\t\t\t\t\t>>\n\t\t\t\t>>\n\t\t\t>>\n";
  }
  out += "\t\t\t]\n\t\t\t/RunLengthArray [" + lengths + " ]\n\t\t\t/IsJoinable 2\n\t\t>>\n\t\t/AntiAlias 4\n"
         "\t\t/UseFractionalGlyphWidths true\n\t>>\n\t/ResourceDict\n" +
         engine_resources(layer) + "\t/DocumentResources\n" + engine_resources(layer) + ">>";
  return out;
}

std::string psd_test_text_layer_section(const std::vector<PsdTextLayer>& layers, uint16_t version) {
  std::string records;
  put_u16(records, uint32_t(layers.size()));
  // Collected apart from the records, because the section holds all the layer records first and
  // then all the channel data, in the same layer order.
  std::string channels;
  for (uint32_t index = 0; index < layers.size(); ++index) {
    const PsdTextLayer& layer = layers[index];
    for (uint32_t v : {0u, 0u, 1u, 1u}) put_u32(records, v);  // top, left, bottom, right
    put_u16(records, 4);
    for (int16_t id : {int16_t(-1), int16_t(0), int16_t(1), int16_t(2)}) {
      put_u16(records, uint16_t(id));
      if (version == 2) put_u64(records, 3); else put_u32(records, 3);  // compression and one sample
      put_u16(channels, 0);
      channels.push_back(char(id == -1 ? 0xFF : 0x40));
    }
    records += "8BIMnorm";
    records.push_back(char(0xFF));  // opacity
    records.push_back('\0');        // clipping
    records.push_back(char(0x08));  // flags
    records.push_back('\0');        // filler
    std::string extra;
    put_u32(extra, 0);  // no mask
    put_u32(extra, 0);  // no blending ranges
    std::string pascal;
    for (char c : layer.name) pascal.push_back(uint8_t(c) < 0x80 ? c : '_');
    if (pascal.size() > 255) pascal.resize(255);
    // The length byte is taken before the padding below, where pascal grows just to count the
    // NULs. Title is stored with length 5, and as 5 + 1 = 6 bytes it gets two NULs.
    extra.push_back(char(pascal.size()));
    extra += pascal;
    while ((pascal.size() + 1) % 4 != 0) {
      extra.push_back('\0');
      pascal.push_back('\0');
    }
    put_tagged_block(extra, "luni", psd_test_luni(layer.name));
    put_tagged_block(extra, "TySh", psd_test_type_tool_block(layer, index));
    put_u32(records, uint32_t(extra.size()));
    records += extra;
  }
  std::string info = records + channels;
  // Unlike a tagged block's pad, this one is added before the size is taken and so counts in it.
  if (info.size() % 2 == 1) info.push_back('\0');
  std::string out;
  if (version == 2) put_u64(out, info.size()); else put_u32(out, uint32_t(info.size()));
  out += info;
  put_u32(out, 0);  // no global layer mask
  return out;
}

}  // namespace kelvo::testing

namespace kelvo::testing {

// Counts the units alone: ab gives 2 and no NUL follows, unlike the strings put_unicode writes
// inside descriptors, where it gives 3.
std::string psd_test_luni(std::string_view name) {
  std::string luni;
  const std::u16string units = utf16_units(name);
  put_u32(luni, uint32_t(units.size()));
  for (char16_t unit : units) put_u16(luni, unit);
  return luni;
}

std::string psd_test_unicode_string(std::string_view text) {
  std::string out;
  put_unicode(out, text);
  return out;
}

// Uses the same block writer as the layer records. The key has to be four characters, since it is
// written without a length of its own.
std::string psd_test_tagged_block(std::string_view key, const std::string& data) {
  std::string out;
  put_tagged_block(out, key, data);
  return out;
}

}  // namespace kelvo::testing
