// Text helpers of the window framework: hexadecimal formatting, upper-casing,
// substring search and the integer conversion the INI reader uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vcl {

// Upper-case hexadecimal with at least `digits` digits, zero-filled. The value is taken
// as its 32-bit pattern, so negative numbers print as eight digits.
std::string IntToHex(int64_t value, int digits);

// ASCII upper-casing; bytes outside a-z stay as they are.
std::string UpperCase(std::string_view s);

// 1-based position of `sub` in `s`, 0 when absent.
int Pos(std::string_view sub, std::string_view s);

// The framework's string-to-integer conversion: decimal with an optional sign, or
// hexadecimal behind "$", "x", "X", "0x" or "0X" taken as a signed 32-bit pattern;
// leading spaces skipped; anything else fails.
std::optional<int32_t> TryStrToInt(std::string_view s);

}  // namespace vcl
