// The top-level package. It exports nothing itself; importing it makes every
// submodule of the extension importable.
#include "runtime/runtime.hpp"

PyMODINIT_FUNC PyInit_vesk_agents() { return rt::package_init("vesk_agents"); }
