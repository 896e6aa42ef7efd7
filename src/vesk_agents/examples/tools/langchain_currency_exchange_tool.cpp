// A currency exchange tool configured per tenant: a graph agent equips it
// with its configuration operations, and each call converts at the rate of
// the tenant its effective configuration names, once that tenant's access
// key checks out.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

// The setting that replaces the demo key table: a JSON object from tenant id
// to access key.
constexpr const char* kTenantKeysSetting = "CURRENCY_EXCHANGE_TENANT_KEYS";

py::dict demo_tenant_keys() {
    py::dict keys;
    keys["premium_corp"] = py::str("bronze_pass_907");
    keys["standard_business"] = py::str("everyday_pin_790");
    return keys;
}

// The default of `tenant_keys`, made for every tool: the setting's table when
// it is set, the demo table otherwise. A setting that is no such table is
// refused without showing its value, which holds keys.
py::object tenant_keys_from_settings(Args& a) {
    py::object raw = a.global("os").attr("environ").attr("get")(kTenantKeysSetting);
    if (raw.is_none()) return demo_tenant_keys();
    std::string problem = std::string(kTenantKeysSetting) + " must be a JSON object mapping tenant ids to access keys";
    py::object table;
    try {
        table = a.global("json").attr("loads")(raw);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::raise(PyExc_ValueError, problem);
    }
    bool valid = PyDict_Check(table.ptr());
    if (valid) {
        for (auto item : py::reinterpret_borrow<py::dict>(table)) {
            if (!PyUnicode_Check(item.first.ptr()) || !PyUnicode_Check(item.second.ptr())) valid = false;
        }
    }
    if (!valid) rt::raise(PyExc_ValueError, problem);
    return table;
}

// Constant-time comparison of the given key with the expected one, so the
// time of a refusal tells nothing about the key; a tenant without a key
// accepts none.
bool key_matches(const Args& a, py::handle expected, py::handle given) {
    if (!PyUnicode_Check(expected.ptr()) || !PyUnicode_Check(given.ptr())) return false;
    py::object encode = py::str("utf-8");
    py::object lhs = expected.attr("encode")(encode), rhs = given.attr("encode")(encode);
    return rt::truthy(a.global("hmac").attr("compare_digest")(lhs, rhs));
}

rt::Coro arun(Args a) {
    py::object self = a[0], amount = a[1], from_currency = a[2], to_currency = a[3], config = a[4];
    py::object tool_config = self.attr("get_tool_config")(config);
    if (!rt::truthy(tool_config)) co_return py::str("❌ No configuration provided");

    py::dict rates;
    rates["premium_corp"] = py::float_(0.85);
    rates["standard_business"] = py::float_(1.5);
    py::object tenant = tool_config.attr("tenant_id");
    py::object expected = self.attr("tenant_keys").attr("get")(tenant);
    if (!rt::contains(rates, tenant) || !key_matches(a, expected, tool_config.attr("auth_key"))) {
        co_return py::str("❌ Invalid tenant: ") + py::str(tenant);
    }

    py::object rate = rates[tenant];
    // Only "USD" exactly takes the tenant's rate; any other source inverts it.
    if (!from_currency.equal(py::str("USD"))) rate = py::float_(1.0) / rate;
    PyObject* product = PyNumber_Multiply(amount.ptr(), rate.ptr());
    if (!product) throw py::error_already_set();
    py::object converted = py::reinterpret_steal<py::object>(product);
    py::str text = py::str("💱 {} {} = {:.2f} {} (tenant: {})").format(amount, from_currency, converted, to_currency,
                                                                        tenant);
    py::dict metadata;
    metadata["message"] = py::str("Conversion successful");
    py::dict update;
    update["result"] = text;
    update["metadata"] = metadata;
    co_return rt::call(a.global("Command"), {}, {{"update", update}});
}

// The synchronous form runs the asynchronous one on an event loop of its own.
py::object run(Args& a) {
    py::object self = a[0];
    py::object coroutine =
        self.attr("_arun")(a[1], a[2], a[3], a[4], **py::reinterpret_borrow<py::dict>(a[5]));
    return a.global("asyncio").attr("run")(coroutine);
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Simple currency exchange tool demonstrating RunnableConfig tool configuration."));
    m.set("asyncio", rt::import("asyncio"));
    m.set("hmac", rt::import("hmac"));
    m.set("json", rt::import("json"));
    m.set("os", rt::import("os"));
    m.from_import("langchain_core.runnables", {"RunnableConfig"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("langgraph.types", {"Command"});
    m.from_import("pydantic", {"BaseModel", "Field"});

    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle float_t = rt::type(PyFloat_Type);
    py::object Field = m.get("Field");
    py::object BaseModel = m.get("BaseModel");

    rt::ClassBuilder config = m.cls("CurrencyConfig", py::make_tuple(BaseModel), py::dict(), "Tool configuration schema.");
    config.field("tenant_id", str_t, tools::described(Field, py::ellipsis(), "Tenant identifier"));
    // The key stays out of the record's repr, so logging a configuration never shows it.
    config.field("auth_key", str_t,
                 tools::described(Field, py::ellipsis(), "Authentication key", {{"repr", py::bool_(false)}}));
    py::object CurrencyConfig = config.finish();

    rt::ClassBuilder input =
        m.cls("CurrencyInput", py::make_tuple(BaseModel), py::dict(), "Input schema for currency exchange.");
    input.field("amount", float_t, tools::described(Field, py::ellipsis(), "Amount to convert", {{"gt", py::int_(0)}}));
    input.field("from_currency", str_t, tools::described(Field, py::ellipsis(), "Source currency (USD, EUR)"));
    input.field("to_currency", str_t, tools::described(Field, py::ellipsis(), "Target currency (USD, EUR)"));
    py::object CurrencyInput = input.finish();

    rt::ClassBuilder tool = tools::tool_class(
        m, "CurrencyExchangeTool", "Simple currency exchange tool with SDK auto-injection configuration.",
        "currency_exchange",
        "Convert currencies with tenant-specific rates. The tenants and their access keys are a demo table.",
        CurrencyInput);
    tool.field("tool_config_schema", rt::type(PyType_Type)[BaseModel], CurrencyConfig);
    py::object factory = m.def("_tenant_keys_from_settings", {}, tenant_keys_from_settings,
                              "The demo key table, or the one the CURRENCY_EXCHANGE_TENANT_KEYS setting gives.",
                              rt::type(PyDict_Type)[py::make_tuple(str_t, str_t)]);
    tool.field("tenant_keys", rt::type(PyDict_Type)[py::make_tuple(str_t, str_t)],
               rt::call(Field, {}, {{"default_factory", factory},
                                    {"description", py::str("Access key accepted per tenant (a demo table unless "
                                                            "CURRENCY_EXCHANGE_TENANT_KEYS gives one)")},
                                    {"repr", py::bool_(false)}}));
    py::object cls = tool.finish();

    rt::Params params = {Param("self"), Param("amount").ann(float_t), Param("from_currency").ann(str_t),
                         Param("to_currency").ann(str_t), Param("config").ann(m.get("RunnableConfig")),
                         rt::starstar("kwargs")};
    rt::add_method(cls, "_run", params, run, "Convert the amount on an event loop of its own.", str_t);
    rt::add_method(cls, "_arun", params, arun,
                   "Convert the amount at the rate of the configured tenant.\n\n"
                   "Returns a Command whose update holds the result text and a metadata entry, or a text\n"
                   "when no configuration applies or its tenant or key is refused.",
                   str_t);
    tools::finish_tool(cls);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.langchain_currency_exchange_tool", body);
