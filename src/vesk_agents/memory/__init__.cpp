// The memory package: the contract, the names of the optional operations and
// the factory. Backends are loaded by the factory only when one is created,
// so importing the package never loads a memory client library.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.memory.base", {"BaseMemory"});
    m.from_import("vesk_agents.memory.constants", {"MemoryMethod"});
    m.from_import("vesk_agents.memory.factory", {"MemoryFactory"});
    m.set_all({"BaseMemory", "MemoryMethod", "MemoryFactory"});
}

}  // namespace

RT_PACKAGE("vesk_agents.memory", body);
