#include "drawer/diagnostics.h"

#include "framework/sysutils.h"
#include "hw/port_driver.h"

namespace drawer {

namespace {
// The first sixteen words of the bank, each shown in full.
constexpr uint32_t kDumpWords = 16;
constexpr uint32_t kWordBytes = sizeof(uint32_t);
constexpr int kWordDigits = 8;
}  // namespace

std::vector<std::string> RegisterDump(HwAccess& hw) {
  std::vector<std::string> lines;
  if (hw.GpioBase == 0) return lines;
  for (uint32_t offset = 0; offset < kDumpWords * kWordBytes; offset += kWordBytes) {
    lines.push_back(vcl::IntToHex(ReadPort32(hw, hw.GpioBase + offset), kWordDigits));
  }
  return lines;
}

std::vector<std::string> ResultLines(int32_t result) {
  return {"[Response]", result != 0 ? "Result=PASS" : "[Result=FAIL]"};
}

}  // namespace drawer
