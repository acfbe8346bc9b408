// Prints every profile as tillkick-real-board takes it: its name in lower case and the
// drawer's kick lines, "kr50=36,37", one word each, in the order of the list.
#include <cctype>
#include <cstdio>
#include <string>

#include "profiles/profile.h"

int main() {
  const char* sep = "";
  for (const Profile* profile : profiles::All()) {
    std::string name = profile->name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::printf("%s%s=%d,%d", sep, name.c_str(), static_cast<int>(profile->signal1_gpio),
                static_cast<int>(profile->signal2_gpio));
    sep = " ";
  }
  std::printf("\n");
  return 0;
}
