// The demo access key of a currency tenant as the example currency programs
// send it: from the currency tool's own key-table setting (a JSON object from
// tenant id to key) when it names the tenant, else the demo key.
#pragma once

#include "runtime/runtime.hpp"

namespace examples {

inline py::object tenant_key(const char* tenant, const char* demo_key) {
    py::object raw = rt::import("os").attr("environ").attr("get")("CURRENCY_EXCHANGE_TENANT_KEYS");
    if (!raw.is_none()) {
        py::object table = rt::import("json").attr("loads")(raw);
        if (PyDict_Check(table.ptr()) && rt::contains(table, py::str(tenant))) return table[py::str(tenant)];
    }
    return py::str(demo_key);
}

// {"currency_exchange": {"tenant_id": tenant, "auth_key": <its key>}}
inline py::dict currency_tool_configs(const char* tenant, const char* demo_key) {
    py::dict settings;
    settings["tenant_id"] = tenant;
    settings["auth_key"] = tenant_key(tenant, demo_key);
    py::dict configs;
    configs["currency_exchange"] = settings;
    return configs;
}

}  // namespace examples
