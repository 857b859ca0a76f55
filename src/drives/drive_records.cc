/*
 * Turns the registry's records into JSON and back, taking the keys from the field lists declared
 * beside the structs, so reading and writing cannot drift apart.
 */
#include "drives/drive_records.h"

#include "core/json_file.h"
#include "base/record_kit/record_io.h"

namespace kelvo {

Result<DrivesFile, std::string> parse_drives_file(std::string_view bytes) {
  return kit::read_json_text<DrivesFile>(bytes);
}

std::string drives_file_to_pretty_json(const DrivesFile& file) { return kit::to_json_pretty(file); }

std::string drive_to_json(const Drive& drive) { return kit::to_json_compact(drive); }

void drive_serialize_fields(kit::JsonWriter& w, const Drive& drive) {
  // Unpacks the field tuple; the comma fold runs left to right, so members are written in tuple
  // order, and a field added to the RecordSpec is picked up without a change here.
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& fd) {
          w.key(fd.key);
          kit::write_value(w, drive.*(fd.member));
        };
        (one(f), ...);
      },
      kit::RecordSpec<Drive>::fields);
}

IoStatus drives_json_write(const std::filesystem::path& base, std::string_view rel,
                           const DrivesFile& file) {
  return write_json_atomic(base, rel, file);
}

IoResult<DrivesFile> drives_json_read(const std::filesystem::path& base, std::string_view rel) {
  return read_json_capped<DrivesFile>(base, rel);
}

}  // namespace kelvo
