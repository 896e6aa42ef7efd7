// A stock-market agent with two mock tools served over A2A; its card has one
// skill per tool, each with the JSON Schema of the tool's input. It binds the
// loopback address unless `--host` says otherwise: the agent is
// unauthenticated and spends the operator's model key.
#include "a2a_server_program.hpp"

namespace {

// Reads its classes, tools and name from the module's globals when it is called, not when the
// module is compiled, so imports must have run and SERVER_AGENT_NAME must be set by then.
py::object build_agent(const rt::Args& a) {
    // The key is looked up each time an agent is built, so it has to be in the environment by that
    // moment; getenv gives None when it is unset. Temperature 0 keeps the answers as repeatable as
    // the model allows.
    py::object llm = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("temperature") = 0,
                                            py::arg("streaming") = true,
                                            py::arg("openai_api_key") = a.global("os").attr("getenv")("OPENAI_API_KEY"));
    return a.global("LangGraphAgent")(
        py::arg("name") = a.global("SERVER_AGENT_NAME"),
        py::arg("instruction") =
            "You are a Stock Agent. You can get stock prices and news. Use your tools to answer user queries.",
        py::arg("model") = llm, py::arg("tools") = a.global("stock_tools"), py::arg("verbose") = true);
}

// Used as a template argument in body, so it needs static storage and cannot become a local
// variable. The designated initializers must keep the order in which A2AServer declares its
// fields. The port stands in the doc text as well, so 8002 has to change in both.
const examples::A2AServer kServer{
    .doc = "A2A server for a stock agent with price and news tools.\n\n"
           "Start it with `python -m vesk_agents.examples.hello_world_stock_a2a_server`; it listens on\n"
           "localhost, port 8002 by default (`--host 0.0.0.0` serves every interface).",
    .agent_name = "StockAgent",
    .default_port = 8002,
    .help = "Runs the StockAgent A2A server.",
    .card_description = "Provides stock market information including prices and news.",
    .skills = {{"get_stock_price", "Get Stock Price",
                "Retrieves the current stock price and performance data for a given symbol.",
                {"What's the price of AAPL?", "Stock price for MSFT"},
                {"finance", "stocks", "price"},
                "StockPriceInput"},
               {"get_stock_news", "Get Stock News", "Fetches recent news articles for a specified stock symbol.",
                {"Latest news for GOOGL", "Stock news for TSLA over last 3 days"},
                {"finance", "stocks", "news"},
                "StockNewsInput"}},
    .card_tags = {"finance", "stocks"},
    .build_agent = build_agent,
    .tools_capability = true,
};

// The last string of each skill in kServer, StockPriceInput or StockNewsInput, names a class bound
// here; the two spellings must stay the same.
void imports(rt::Scope& m) {
    m.set("os", rt::import("os"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.examples.tools.stock_tools",
                  {"StockNewsInput", "StockPriceInput", "get_stock_news", "get_stock_price"});
    // The list is built from the globals just imported and published under the name build_agent
    // asks for. A tool added here is given to the agent, but it appears on the card only with its
    // own entry in kServer's skills.
    py::list tools;
    tools.append(m.get("get_stock_price"));
    tools.append(m.get("get_stock_news"));
    m.set("stock_tools", tools);
}

void body(rt::Scope& m) { examples::a2a_server_module<kServer>(m, imports); }

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_stock_a2a_server", body);
