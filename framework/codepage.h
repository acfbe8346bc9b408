// Texts are 8-bit strings in the system code page. A display that speaks UTF-8 (X and
// FLTK) is handed them converted; the stored texts keep their bytes.
#pragma once

#include <string>
#include <string_view>

namespace vcl {

bool IsValidUtf8(std::string_view s);

// The text as UTF-8 for display: a valid UTF-8 text as it is, any other read as
// Windows-1252, the code page of the stations these boards serve.
std::string DisplayText(std::string_view s);

}  // namespace vcl
