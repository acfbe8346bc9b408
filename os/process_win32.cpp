// A GUI program on Windows has no standard descriptors to fill in and gets no console
// signals; the end of the session reaches it as a window message.
#include "os/process.h"

namespace os {

void OpenStandardDescriptors() {}

SignalHold::SignalHold() = default;
SignalHold::~SignalHold() = default;

}  // namespace os
