#include "app/IOApp.h"
#include "drawer/drawer.h"
#include "framework/sysutils.h"
#include "hw/gpio_base.h"

namespace {
constexpr uint32_t kDumpWords = 16;
}

void TForm1::Button1Click(vcl::TObject*) {
  if (GpioBase == 0) return;
  for (uint32_t offset = 0; offset < kDumpWords * 4; offset += 4) {
    Memo1->Lines.Add(vcl::IntToHex(ReadPort(GpioBase + offset), 8));
  }
}

void TForm1::Rel(int32_t Result) {
  Memo1->Lines.Clear();
  Memo1->Lines.Add("[Response]");
  Memo1->Lines.Add(Result != 0 ? "Result=PASS" : "[Result=FAIL]");
  Memo1->Lines.SaveToFile(kResultFile);
}
