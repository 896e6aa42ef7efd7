// Streams one currency query to the currency agent twice: with the agent's
// default tool configuration (the premium tenant), then with request metadata
// that switches the tool to the standard tenant for that request only. The
// printed metadata never shows an access key.
#include "a2a_stream_client.hpp"
#include "currency_tenant_keys.hpp"

namespace {

using rt::Args;

// Sends the same question to a currency agent twice and prints both streams, so that the effect of
// request metadata can be compared. run_demo finds the client and card, then awaits print_stream
// for one stream after the other; only the second call carries the result of override_metadata.
// print_stream passes any metadata through masked before printing it.
constexpr const char* kQuery = "Convert 100 USD to EUR";
constexpr const char* kKeyMask = "***";

// The same helper builds the server's default configuration, so the override has the same shape as
// what it replaces.
py::dict override_metadata() {
    py::dict metadata;
    metadata["tool_configs"] = examples::currency_tool_configs("standard_business", "everyday_pin_790");
    return metadata;
}

// A copy of `metadata` whose "tool_configs" entries show a mask for each
// `auth_key`; the chunk itself is left as it came.
py::object masked(py::handle metadata) {
    if (!PyDict_Check(metadata.ptr())) return py::reinterpret_borrow<py::object>(metadata);
    // The copy is shallow: its nested dictionaries are still those of the chunk, so they must not
    // be written to.
    py::dict copy = py::reinterpret_borrow<py::dict>(metadata).attr("copy")();
    py::object configs = copy.attr("get")("tool_configs");
    // Without a "tool_configs" entry the lookup gives None, which also fails this test, and the
    // copy is returned unchanged.
    if (!PyDict_Check(configs.ptr())) return copy;
    py::dict shown;
    for (auto item : py::reinterpret_borrow<py::dict>(configs)) {
        py::object settings = py::reinterpret_borrow<py::object>(item.second);
        if (PyDict_Check(settings.ptr()) && rt::contains(settings, py::str("auth_key"))) {
            // Copied before the mask is written, or the mask would land in the chunk's own
            // settings. An entry {"auth_key": "k", "x": 1} is shown with "***" and x still 1.
            settings = settings.attr("copy")();
            settings[py::str("auth_key")] = kKeyMask;
        }
        shown[item.first] = settings;
    }
    copy["tool_configs"] = shown;
    return copy;
}

rt::Coro print_stream(py::object stream) {
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        // The end is recognised by object identity, before any entry of the chunk is read.
        if (chunk.is(rt::exhausted())) break;
        py::object content = examples::filled_entry(chunk, "content");
        if (!content.is_none()) rt::import("builtins").attr("print")(content, py::arg("flush") = true);
        py::object metadata = examples::filled_entry(chunk, "metadata");
        if (!metadata.is_none()) {
            rt::import("builtins").attr("print")(py::str("Metadata: {}\n").format(masked(metadata)),
                                                 py::arg("flush") = true);
        }
    }
    co_return py::none();
}

rt::Coro run_demo(Args a) {
    py::object found = examples::discover_local(a, "You request currency services.", 8885);
    // Element 0 of the result is the client and element 1 the list of cards, of which the first is
    // used.
    py::object client = found[py::int_(0)];
    py::object card = found[py::int_(1)][py::int_(0)];
    examples::print("🚀 RunnableConfig Demo: Agent Defaults vs Runtime Overrides");
    examples::print(py::str("=") * py::int_(60));
    examples::print("📊 Test 1: Agent Defaults");
    examples::print("Query: ", kQuery);
    co_await print_stream(client.attr("astream_to_agent")(card, kQuery));
    examples::print("\n");
    examples::print("📊 Test 2: Runtime Override");
    examples::print("Query: ", kQuery);
    examples::print("Metadata: Overriding to standard_business tenant");
    co_await print_stream(client.attr("astream_to_agent")(card, kQuery, py::arg("metadata") = override_metadata()));
    examples::print("\n");
    examples::print("✅ Demo completed! Notice different rates between premium_corp and standard_business.");
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Streams one currency query to the currency A2A server with its default tool\n"
                             "configuration, then with a per-request override for another tenant."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("vesk_agents.agent", {"LangGraphReactAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
    m.def("main", {}, run_demo, "Streams the query with the default and with the overriding configuration.",
          py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_with_metadata_langchain_client", body);
