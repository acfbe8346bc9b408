// The list of deliverables that the build and the scripts read, against the profiles the
// programs are built from.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "profiles/profile.h"

namespace {

// Lowers each byte through unsigned char, since std::tolower on a negative char is undefined.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(Profiles, TheGeneratedListIsAll) {
  std::ifstream file(PROFILES_LIST);
  ASSERT_TRUE(file) << PROFILES_LIST;
  std::vector<std::string> listed;
  // Each line is one name; the vector comparison also checks order, so the list must follow
  // profiles::All().
  for (std::string line; std::getline(file, line);) listed.push_back(line);
  std::vector<std::string> built;
  for (const Profile* p : profiles::All()) built.push_back(Lower(p->name));
  EXPECT_EQ(listed, built);
  // Without this, an empty list and no profiles would still compare equal.
  EXPECT_FALSE(built.empty());
}

TEST(Profiles, ByNameFindsEachByItsListedName) {
  for (const Profile* p : profiles::All()) {
    EXPECT_EQ(profiles::ByName(Lower(p->name)), p) << p->name;
  }
  // An upper-case spelling, a prefix and the empty string each find nothing.
  EXPECT_EQ(profiles::ByName("KR50"), nullptr) << "the listed names are lower case";
  EXPECT_EQ(profiles::ByName(""), nullptr);
  EXPECT_EQ(profiles::ByName("kr5"), nullptr);
}

}  // namespace
