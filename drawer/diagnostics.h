// The diagnostics beside the drawer: the register dump and the result file's lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hw/access.h"

namespace drawer {

// The first sixteen words of the GPIO bank, each as eight hexadecimal digits, read in
// ascending order; nothing without a base.
std::vector<std::string> RegisterDump(HwAccess& hw);
// The result file's two lines: a pass for any nonzero result.
std::vector<std::string> ResultLines(int32_t result);

}  // namespace drawer
