// Runs a call into foreign code so that a fault the operating system raises inside it comes
// back as a result instead of ending the process. Windows (guard_win32.cpp) or a plain call
// (guard_posix.cpp), chosen by the build.
#pragma once

namespace os {

// Runs body(context). False when the system raised an error inside it: on Windows an access
// violation or another error-class structured exception, or the abort of a module whose own
// C++ runtime found no handler for its exception. The frames between here and the fault are
// abandoned, not unwound, so the body must own nothing that needs destroying. C++
// exceptions this program's runtime can catch pass through to the caller.
bool RunGuarded(void (*body)(void* context), void* context);

template <class Body>
bool RunGuarded(Body& body) {
  return RunGuarded([](void* c) { (*static_cast<Body*>(c))(); }, &body);
}

}  // namespace os
