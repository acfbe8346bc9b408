// A mingw-w64 program's catch (...) sees neither structured exceptions nor, on i686, a C++
// exception thrown by a module linked with its own copy of the runtime (separate DWARF
// unwinders). While the body runs, a vectored handler takes every error-class exception
// (top bit of the code set) on this thread and jumps back here. GCC's own C++ exceptions on
// x86-64 (code 0x20474343) are left to the unwinder and reach the caller's catch (...).
// A foreign runtime that finds no handler calls abort(), which raises SIGABRT in the
// msvcrt that every module shares: that jumps back too.
#include <windows.h>

#include <csignal>
#include <cstdint>

#include "os/guard.h"

namespace os {
namespace {

struct Guard {
  void* jump[5];  // __builtin_setjmp's buffer
  // The guarded thread's stack below the guard: a handler whose own frame lies in it runs
  // for a fault of the guarded call. Asked by address, not by thread id: under qemu-i386,
  // Wine sometimes dispatches with another thread's TEB in fs, and so a wrong id.
  uintptr_t stack_low;
#ifdef __i386__
  // The frame-based handler chain; a library's own frames on it are gone after the jump.
  void* handlers;
#endif
};

Guard* g_active = nullptr;

#ifdef __i386__
// fs:[0] heads the thread's chain of frame-based handlers.
void* HandlerChain() {
  void* chain;
  asm volatile("movl %%fs:0, %0" : "=r"(chain));
  return chain;
}
void SetHandlerChain(void* chain) { asm volatile("movl %0, %%fs:0" : : "r"(chain) : "memory"); }
#endif

bool OnGuardedStack() {
  const auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return g_active && here >= g_active->stack_low && here < reinterpret_cast<uintptr_t>(g_active);
}

LONG CALLBACK TakeError(EXCEPTION_POINTERS* e) {
  if ((e->ExceptionRecord->ExceptionCode & 0x80000000u) && OnGuardedStack()) {
    __builtin_longjmp(g_active->jump, 1);
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

void TakeAbort(int) {
  if (OnGuardedStack()) __builtin_longjmp(g_active->jump, 1);
}

// Installs the handlers for one guarded call and takes them away on every way out.
class Installed {
 public:
  explicit Installed(Guard& guard) : previous_(g_active) {
    g_active = &guard;
    handler_ = AddVectoredExceptionHandler(1, TakeError);
    abort_ = std::signal(SIGABRT, TakeAbort);
  }
  ~Installed() {
    std::signal(SIGABRT, abort_);
    RemoveVectoredExceptionHandler(handler_);
    g_active = previous_;
  }
  Installed(const Installed&) = delete;
  Installed& operator=(const Installed&) = delete;

 private:
  Guard* previous_;
  void* handler_;
  void (*abort_)(int);
};

}  // namespace

bool RunGuarded(void (*body)(void*), void* context) {
  Guard guard{};
  MEMORY_BASIC_INFORMATION stack;
  if (!VirtualQuery(&guard, &stack, sizeof stack)) {
    body(context);  // cannot happen: the guard is on a stack; run it unguarded, as elsewhere
    return true;
  }
  guard.stack_low = reinterpret_cast<uintptr_t>(stack.AllocationBase);
#ifdef __i386__
  guard.handlers = HandlerChain();
#endif
  Installed installed(guard);
  if (__builtin_setjmp(guard.jump) == 0) {
    body(context);
    return true;
  }
#ifdef __i386__
  SetHandlerChain(guard.handlers);
#endif
  return false;
}

}  // namespace os
