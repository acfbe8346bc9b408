// The POSIX services with the test for a privileged process given, so that tests can run
// the library search both ways in one process.
#pragma once

#include <memory>

#include "os/services.h"

namespace os {

std::unique_ptr<Services> MakePosixServices(bool (*privileged)());

}  // namespace os
