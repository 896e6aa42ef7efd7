// Preloaded in the sanitized build's test runs (after the sanitizer
// runtimes): pthread_exit clears AddressSanitizer's marks on the thread's
// stack before it unwinds it, as the runtime's own __cxa_throw does before
// a C++ throw.
//
// CPython 3.11 ends a daemon thread that asks for the GIL during finalization
// with pthread_exit, whose forced unwinding runs the cleanups and handlers of
// the C++ frames on that stack. The frames it leaves (never returned from)
// keep the red zones of their locals marked, so code that the cleanups and
// handlers call, whose frames land where those were, would be reported as
// overflowing a stack buffer (and the report itself then fails an internal
// check of the runtime). Nothing of the package's build; not instrumented.
#include <dlfcn.h>
#include <pthread.h>

extern "C" void __asan_handle_no_return();

extern "C" [[noreturn]] __attribute__((visibility("default"))) void pthread_exit(void* retval) {
    using Exit = void (*)(void*);
    static Exit next = reinterpret_cast<Exit>(dlsym(RTLD_NEXT, "pthread_exit"));
    __asan_handle_no_return();
    next(retval);
    __builtin_unreachable();
}
