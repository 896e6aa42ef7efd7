// The toolkit's test-only extension: a package whose submodules are the
// fixtures of tests/runtime. Never shipped.
#include "runtime/runtime.hpp"

PyMODINIT_FUNC PyInit_rt_test() { return rt::package_init("rt_test"); }
