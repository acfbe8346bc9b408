#include "app/IOApp.h"
#include "app/state.h"
#include "drawer/drawer.h"
#include "framework/sysutils.h"

namespace {
// The first sixteen words of the bank, each shown in full.
constexpr uint32_t kDumpWords = 16;
constexpr uint32_t kWordBytes = sizeof(uint32_t);
constexpr int kWordDigits = 8;
}  // namespace

void TForm1::Button1Click(vcl::TObject*) {
  if (Hardware.GpioBase == 0) return;
  for (uint32_t offset = 0; offset < kDumpWords * kWordBytes; offset += kWordBytes) {
    Memo1->Lines.Add(vcl::IntToHex(ReadPort(Hardware.GpioBase + offset), kWordDigits));
  }
}

void TForm1::Rel(int32_t Result) {
  Memo1->Lines.Clear();
  Memo1->Lines.Add("[Response]");
  Memo1->Lines.Add(Result != 0 ? "Result=PASS" : "[Result=FAIL]");
  Memo1->Lines.SaveToFile(kResultFile);
}
