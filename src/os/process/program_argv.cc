/*
 * Copies the words of a command line into one object and builds over them the null-ended pointer
 * array that exec and posix_spawn read.
 */
#include "os/process/program_argv.h"

namespace kelvo {

namespace {

std::vector<std::string> with_program(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.reserve(args.size() + 1);
  words.push_back(program.string());
  words.insert(words.end(), args.begin(), args.end());
  return words;
}

}  // namespace

ProgramArgv::ProgramArgv(const std::filesystem::path& program, const std::vector<std::string>& args)
    : ProgramArgv(with_program(program, args)) {}

ProgramArgv::ProgramArgv(const std::vector<std::string>& words) : words_(words) {
  pointers_.reserve(words_.size() + 1);
  // The pointers aim into words_ itself, so they are taken only after it is filled.
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

}  // namespace kelvo
