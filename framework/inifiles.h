// Read-only INI-file reader in the manner of the Windows profile-string functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vcl {

class TIniFile {
 public:
  // Reads the whole file once; a missing or unreadable file behaves as an empty one.
  explicit TIniFile(std::string path);

  // The value text, blanks trimmed and one enclosing pair of quotes removed, cut to
  // 2047 characters; `def` when the section or key is missing.
  std::string ReadString(std::string_view section, std::string_view key,
                         const std::string& def) const;
  // ReadString with an empty default, then TryStrToInt; `def` when that fails.
  int32_t ReadInteger(std::string_view section, std::string_view key, int32_t def) const;

  const std::string& FileName() const { return path_; }

 private:
  struct Entry {
    std::string section;  // as written
    std::string key;
    std::string value;  // raw text after the first '='
  };
  std::string path_;
  std::vector<Entry> entries_;
};

}  // namespace vcl
