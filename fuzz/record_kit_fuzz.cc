// The record kit's text reader on arbitrary bytes: records of every field kind (an
// inlined record, optionals, lists, a map, an enum, a free value, integers of each width),
// the free value alone, and a list of records. Whatever reads is written back and
// must read again to the same compact text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/record_kit/record_io.h"

namespace kelvo::fuzzing {

enum class Shade { light, dark };

struct Inner {
  bool on = true;
  std::optional<std::string> root;
  uint32_t limit = 7;
};

struct Sample {
  std::string id;
  Inner inner;
  std::vector<std::string> tags;
  std::optional<int64_t> offset;
  uint8_t small = 0;
  int32_t delta = 0;
  uint64_t size = 0;
  double ratio = 0;
  Shade shade = Shade::light;
  nlohmann::json meta;
  std::vector<Inner> parts;
  std::map<std::string, std::vector<Inner>> by_key;
};

}  // namespace kelvo::fuzzing

namespace kelvo::kit {
using fuzzing::Inner;
using fuzzing::Sample;
using fuzzing::Shade;
template <>
struct EnumSpec<Shade> {
  static constexpr std::string_view name = "Shade";
  static constexpr std::array<std::pair<Shade, std::string_view>, 2> values{
      {{Shade::light, "light"}, {Shade::dark, "dark"}}};
};
template <>
struct RecordSpec<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr auto fields = std::tuple{
      field("on", &Inner::on),
      field("root", &Inner::root).when_present(),
      field("limit", &Inner::limit).also_read_as("max"),
  };
};
template <>
struct RecordSpec<Sample> {
  static constexpr std::string_view name = "Sample";
  static constexpr auto fields = std::tuple{
      field("id", &Sample::id).required(),
      inlined(&Sample::inner),
      field("tags", &Sample::tags).when_not_empty(),
      field("offset", &Sample::offset),
      field("small", &Sample::small),
      field("delta", &Sample::delta),
      field("size", &Sample::size),
      field("ratio", &Sample::ratio),
      field("shade", &Sample::shade),
      field("meta", &Sample::meta).null_reads_default(),
      field("parts", &Sample::parts),
      field("byKey", &Sample::by_key).when_not_empty(),
  };
};
}  // namespace kelvo::kit

namespace {

// Reads `text` as T; what reads is written and must read back to the same text.
template <class T>
void read_and_round_trip(std::string_view text) {
  auto first = kelvo::kit::read_json_text<T>(text);
  if (!first.ok()) return;
  std::string written = kelvo::kit::to_json_compact(first.value());
  auto again = kelvo::kit::read_json_text<T>(written);
  if (!again.ok()) std::abort();  // the writer wrote what the reader refuses
  if (kelvo::kit::to_json_compact(again.value()) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  read_and_round_trip<kelvo::fuzzing::Sample>(text);
  read_and_round_trip<std::vector<kelvo::fuzzing::Sample>>(text);
  read_and_round_trip<nlohmann::json>(text);
  read_and_round_trip<std::vector<std::string>>(text);
  return 0;
}
