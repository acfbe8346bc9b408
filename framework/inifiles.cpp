#include "framework/inifiles.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "framework/sysutils.h"

namespace vcl {

namespace {

// The system reader hands values back through a 2048-byte buffer, NUL included.
constexpr size_t kMaxValueLength = 2047;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// Any failure reads as an empty file: a missing configuration only means defaults.
std::string ReadWholeFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    return data;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

TIniFile::TIniFile(std::string path) : path_(std::move(path)) {
  const std::string data = ReadWholeFile(path_);
  std::string_view rest(data);
  // Windows editors often save UTF-8 with a byte-order mark; the system reader skips it,
  // and without that the first section would be lost.
  if (rest.starts_with(kUtf8Bom)) rest.remove_prefix(kUtf8Bom.size());
  bool in_section = false;
  std::string section;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    line = TrimBlanks(line);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const size_t close = line.rfind(']');
      if (close != std::string_view::npos) {
        section = std::string(TrimBlanks(line.substr(1, close - 1)));
        in_section = true;
        continue;
      }
      // Without a closing bracket the line is an ordinary one.
    }
    if (!in_section) continue;  // keys ahead of every header belong to no section
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = TrimBlanks(line.substr(0, eq));
    if (key.empty()) continue;
    entries_.push_back({section, std::string(key), std::string(line.substr(eq + 1))});
  }
}

std::string TIniFile::ReadString(std::string_view section, std::string_view key,
                                 const std::string& def) const {
  // File order decides, so the first of duplicate keys or sections wins.
  for (const Entry& e : entries_) {
    if (!SameName(e.section, section) || !SameName(e.key, key)) continue;
    std::string_view value = TrimBlanks(e.value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value.substr(0, kMaxValueLength));
  }
  return def;
}

int32_t TIniFile::ReadInteger(std::string_view section, std::string_view key, int32_t def) const {
  return TryStrToInt(ReadString(section, key, std::string())).value_or(def);
}

}  // namespace vcl
