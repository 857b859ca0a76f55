// The Adobe Photoshop, Illustrator and Premiere Pro installations found in the "Adobe"
// folders of the program-files folders (KELVO_ADOBE_PROGRAM_FILES: on this system the
// Adobe applications live in a compatibility layer's program-files folders, if at all).
// Nothing here fails: what cannot be read shrinks the answer.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kelvo {

// One installation: its executable's path and the application's name.
struct AdobeInstallation {
  std::filesystem::path executable;
  std::string display_name;
  bool operator==(const AdobeInstallation&) const = default;
};

// The extension key of a file name: the text after its last dot, trimmed and
// lower-cased; none for a name without one (also ".name" and "..").
std::optional<std::string> extension_key(const std::filesystem::path& file_name);

// The absolute folders of KELVO_ADOBE_PROGRAM_FILES (colon-separated), in the order
// given, each once; relative or empty items are dropped.
std::vector<std::filesystem::path> program_files_dirs();

// "<program-files folder>/Adobe" of each program-files folder that is a directory,
// sorted by path, each once.
std::vector<std::filesystem::path> program_files_adobe_dirs();

// The installations that open files of `extension` (a key) in `adobe_dirs`: the
// application folders whose name begins with the application's (Photoshop's without
// Elements, Express and Lightroom) and hold its executable, in path order (2023 before
// 2024), each executable once. Only psd/psb/psdt, ai/ait/eps and prproj have any.
std::vector<AdobeInstallation> adobe_installations(const std::string& extension,
                                                   const std::vector<std::filesystem::path>& adobe_dirs);

// Two executable paths name one application when they agree with "/" and "\" alike
// and ASCII case ignored: the key they then share.
std::string app_path_key(std::string_view path);

}  // namespace kelvo
