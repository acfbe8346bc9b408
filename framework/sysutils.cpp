/*
 * Implements the text helpers: hexadecimal formatting of a 32-bit pattern, ASCII upper-casing,
 * 1-based substring search, and a string-to-int32 conversion. The conversion reads either
 * hexadecimal behind a prefix, using HexDigit, or signed decimal.
 */
#include "framework/sysutils.h"

namespace vcl {

std::string IntToHex(int64_t value, int digits) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Only the low 32 bits are kept, so -1 prints as FFFFFFFF whatever `digits` asks.
  uint32_t bits = static_cast<uint32_t>(value);
  std::string out;
  // The do-while makes zero print as "0". Example: IntToHex(255, 4) builds "FF", then pads it to
  // "00FF".
  do {
    out.insert(out.begin(), kDigits[bits & 0xF]);
    bits >>= 4;
  } while (bits != 0);
  if (digits > static_cast<int>(out.size())) {
    out.insert(0, static_cast<size_t>(digits) - out.size(), '0');
  }
  return out;
}

std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

int Pos(std::string_view sub, std::string_view s) {
  // An empty `sub` counts as absent, not as found at position 1.
  if (sub.empty()) return 0;
  const auto at = s.find(sub);
  return at == std::string_view::npos ? 0 : static_cast<int>(at) + 1;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::optional<int32_t> TryStrToInt(std::string_view s) {
  std::string text(s);
  // A leading "0x" becomes "$" so the prefix check below handles it. A bare "0x" is left alone and
  // fails later on its empty digits.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.replace(0, 2, "$");
  }
  std::string_view rest(text);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;

  size_t prefix = 0;
  if (rest[0] == '$' || rest[0] == 'x' || rest[0] == 'X') {
    prefix = 1;
  } else if (rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
    prefix = 2;  // only reachable after leading spaces, which rule 1 does not look past
  }
  if (prefix != 0) {
    rest.remove_prefix(prefix);
    if (rest.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : rest) {
      const int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(d);
      // Checked after every digit, so the value never passes 2^36 and cannot wrap. Nine
      // significant digits fail.
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    // The bit pattern is the result, so FFFFFFFF is -1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
  }

  bool negative = false;
  if (rest[0] == '+' || rest[0] == '-') {
    negative = rest[0] == '-';
    rest.remove_prefix(1);
  }
  if (rest.empty()) return std::nullopt;
  // "-2147483648" fits but "+2147483648" does not.
  const uint64_t limit = negative ? 2147483648u : 2147483647u;
  uint64_t value = 0;
  for (char c : rest) {
    // Any other character fails, including trailing spaces.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -static_cast<int64_t>(value)
                                       : static_cast<int64_t>(value));
}

}  // namespace vcl
