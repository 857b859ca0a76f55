/*
 * Logs the reader's message under the file's label, while the error handed back carries only a
 * fixed text.
 */
#include "core/json_file.h"

#include <iostream>

namespace kelvo {

IoError json_parse_failure(std::string_view rel, std::string_view reader_message) {
  std::cerr << "read_json parse error (" << log_path_label(rel) << "): " << reader_message
            << std::endl;
  return IoError::with_message(IoErrorKind::invalid_data, "invalid_json");
}

}  // namespace kelvo
