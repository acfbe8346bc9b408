/*
 * Creates a uniquely named directory under the system temp folder. ScratchDir makes that directory
 * the current one while it lives, then restores the previous directory and deletes the tree. Write
 * and Read transfer whole files in binary mode, by name, inside it.
 */
#include "tests/support/scratch.h"

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testing_support {

std::filesystem::path NewTempDirectory(const std::string& stem) {
  // What mkdtemp does, on every system: a random name, taken by whoever creates it first.
  std::random_device random;
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
    std::filesystem::path path = base / (stem + suffix);
    // create_directory returns false when the name already exists, so another random name is
    // tried, up to 100 times.
    if (std::filesystem::create_directory(path)) return path;
  }
  throw std::runtime_error("no new temporary directory under " + base.string());
}

ScratchDir::ScratchDir() {
  path_ = NewTempDirectory("tillkick-test-");
  previous_ = std::filesystem::current_path();
  std::filesystem::current_path(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // Uses error_code overloads so the destructor never throws; it leaves the directory first
  // because Windows cannot remove a current directory.
  std::filesystem::current_path(previous_, ec);
  // Restores owner permissions that a test may have removed, so remove_all can delete everything.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void ScratchDir::Write(const std::string& name, const std::string& content) const {
  // Overwrites the file; the temporary stream flushes and closes it when the statement ends.
  std::ofstream(path_ / name, std::ios::binary) << content;
}

std::string ScratchDir::Read(const std::string& name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  std::stringstream ss;
  // A missing file gives an empty string.
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace testing_support
