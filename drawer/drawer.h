// The result file's name, which the drawer control shares with its diagnostics.
#pragma once

inline constexpr const char* kResultFile = "TillKick.RST";
