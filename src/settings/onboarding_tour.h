// The steps of the onboarding tour.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelvo {

inline constexpr std::array<std::string_view, 9> kOnboardingTourSteps = {
    "idle",          "open_panel",    "drive_name",          "drive_folder", "drive_connect",
    "add_drive",     "first_history", "await_first_history", "completed",
};

// The trimmed, ASCII-lower-cased text when it names a step; "idle" otherwise.
std::string normalize_onboarding_tour_step(std::string_view text);

}  // namespace kelvo
