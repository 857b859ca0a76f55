/*
 * Maps free text onto the fixed step list by exact match after trimming and lower-casing: "
 * Add_Drive " gives "add_drive", "add drive" gives "idle".
 */
#include "settings/onboarding_tour.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"

namespace kelvo {

std::string normalize_onboarding_tour_step(std::string_view text) {
  std::string step = ascii_lower(trim_unicode_whitespace(text));
  bool known = std::find(kOnboardingTourSteps.begin(), kOnboardingTourSteps.end(), step) !=
               kOnboardingTourSteps.end();
  return known ? step : "idle";
}

}  // namespace kelvo
