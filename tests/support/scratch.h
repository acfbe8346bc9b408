// Temporary folders for tests of any layer: nothing here knows the program.
#pragma once

#include <filesystem>
#include <string>

namespace testing_support {

// Makes a new, empty directory under the system's temporary folder, named from `stem`.
std::filesystem::path NewTempDirectory(const std::string& stem);

// A scratch directory that is the current directory while it lives.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  void Write(const std::string& name, const std::string& content) const;
  std::string Read(const std::string& name) const;

 private:
  std::filesystem::path path_;
  std::filesystem::path previous_;
};

}  // namespace testing_support
