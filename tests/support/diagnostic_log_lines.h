// What the diagnostic log of a data root (core/diagnostic_log.h) gains while a test
// step runs: the text written after the reader was made, each line without the local
// time at its head, so a test compares the lines themselves.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <system_error>

#include "core/diagnostic_log.h"
#include "support/test_files.h"

namespace kelvo::testing {

class DiagnosticLogLines {
 public:
  explicit DiagnosticLogLines(const std::filesystem::path& data_root)
      : log_(data_root / kDiagnosticLogRel), start_(slurp(log_).size()) {}

  // The lines written since, each ending in its line feed, their times removed.
  std::string text() const {
    const std::string all = slurp(log_);
    const std::string added = all.size() > start_ ? all.substr(start_) : std::string();
    static const std::regex time_at_head(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    return std::regex_replace(added, time_at_head, "$1");
  }

 private:
  std::filesystem::path log_;
  size_t start_;
};

}  // namespace kelvo::testing
