#include "framework/sysutils.h"

#include <cstdio>

namespace vcl {

std::string IntToHex(int64_t value, int digits) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llX", digits < 0 ? 0 : digits,
                static_cast<unsigned long long>(static_cast<uint32_t>(value)));
  return buf;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int Pos(std::string_view sub, std::string_view s) {
  if (sub.empty()) return 0;
  const auto at = s.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

std::optional<int32_t> TryStrToInt(std::string_view) {
  return std::nullopt;  // placeholder until the INI reader lands
}

}  // namespace vcl
