// Listing the folders directly inside a folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/io_error.h"

namespace kelvo {

// The paths of the folders directly in `folder`, in the order the file system lists
// them; links (also to folders) and other entries are left out. A failure to list the
// folder or to examine an entry is returned.
IoResult<std::vector<std::filesystem::path>> list_sub_folders(const std::filesystem::path& folder);

// The names of such folders, held in one block of text: what a walk over every file
// folder of a history keeps while it goes (a few MB at 100 000 files, where their
// paths take half a KB each).
class SubFolderNames {
 public:
  class Iterator {
   public:
    Iterator(const SubFolderNames* names, size_t at) : names_(names), at_(at) {}
    std::string_view operator*() const { return (*names_)[at_]; }
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    const SubFolderNames* names_;
    size_t at_;
  };

  size_t size() const { return starts_.size(); }
  std::string_view operator[](size_t i) const;
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

  // Adds `name` at the end.
  void add(std::string_view name);

 private:
  std::string text_;            // the names one after another
  std::vector<size_t> starts_;  // where each begins in text_
};

// The same folders as list_sub_folders, in the same order with the same failures, by
// name.
IoResult<SubFolderNames> list_sub_folder_names(const std::filesystem::path& folder);

}  // namespace kelvo
