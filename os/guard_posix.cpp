// Nothing to guard: a fault in a library is a signal here, and ends the program as it should.
#include "os/guard.h"

namespace os {

bool RunGuarded(void (*body)(void*), void* context) {
  body(context);
  return true;
}

}  // namespace os
