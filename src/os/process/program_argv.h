// The argument vector another program is started with, as posix_spawn and exec take it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace kelvo {

// Owns the texts of an argv and the null-ended pointer array over them.
class ProgramArgv {
 public:
  // `program` as the program's own name (argv[0]), then `args`.
  ProgramArgv(const std::filesystem::path& program, const std::vector<std::string>& args);
  // `words` as given, argv[0] first.
  explicit ProgramArgv(const std::vector<std::string>& words);
  ProgramArgv(const ProgramArgv&) = delete;
  ProgramArgv& operator=(const ProgramArgv&) = delete;

  // The pointers, ended by a null; valid while this object lives.
  char* const* data() const { return pointers_.data(); }
  // argv[0].
  const char* program() const { return pointers_.front(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

}  // namespace kelvo
