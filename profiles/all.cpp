/*
 * Builds the table of every linked profile from the generated list macro, and looks up a profile
 * by its lower-cased name.
 */
#include <cctype>
#include <string>

#include "profiles/profile.h"

namespace profiles {

std::span<const Profile* const> All() {
#define TILLKICK_PROFILE_ADDRESS(NAME) &NAME(),
  static const Profile* const kAll[] = {TILLKICK_PROFILE_LIST(TILLKICK_PROFILE_ADDRESS)};
#undef TILLKICK_PROFILE_ADDRESS
  return kAll;
}

const Profile* ByName(std::string_view name) {
  for (const Profile* profile : All()) {
    std::string lower = profile->name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only the stored name is lowered, so an upper-case argument such as "KR50" never matches.
    if (lower == name) return profile;
  }
  return nullptr;
}

}  // namespace profiles
