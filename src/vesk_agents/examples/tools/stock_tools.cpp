// Stock example tools with generated mock data. Every value is drawn from
// Python's shared pseudo-random generator, in a fixed order, so a seeded run
// repeats its values.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

// Wraps the result of a C API call that returns a new reference. It must be applied straight after
// the call, while the error behind a null result is still set; a borrowed reference passed here
// would be released once too often.
py::object number(PyObject* r) {
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

py::object round2(const Args& a, py::handle x) { return a.global("round")(x, 2); }

// The percentage comes from the already rounded price and change, so it agrees with the figures
// shown beside it. A price of 200.0 with a change of 5.0 gives a ratio of 0.025 and a
// change_percent of 2.5.
py::object get_stock_price(Args& a) {
    py::object symbol = a[0];
    a.global("logger").attr("info")(py::str("Getting stock price for {}").format(symbol));
    py::object random = a.global("random");
    // Two draws, price first.
    py::object price = round2(a, random.attr("uniform")(100, 1000));
    // Swapping this draw with the one for the price would change both values for a given seed.
    py::object change = round2(a, random.attr("uniform")(-10, 10));
    // The price is drawn from 100 to 1000, so the divisor cannot be zero.
    py::object ratio = number(PyNumber_TrueDivide(change.ptr(), price.ptr()));
    py::object change_percent = round2(a, number(PyNumber_Multiply(ratio.ptr(), py::int_(100).ptr())));
    py::dict result;
    result["symbol"] = symbol.attr("upper")();
    result["price"] = price;
    result["change"] = change;
    result["change_percent"] = change_percent;
    result["currency"] = py::str("USD");
    return result;
}

// Fills seven fixed headlines with the upper-cased symbol and samples some of them. The day count
// acts only as the number of headlines wanted; no dates are involved.
py::object get_stock_news(Args& a) {
    py::object symbol = a[0], days = a[1];
    a.global("logger").attr("info")(py::str("Getting stock news for {} for the last {} days").format(symbol, days));
    py::object s = symbol.attr("upper")();
    py::list news_items;
    news_items.append(py::str("{} announces breakthrough in AI technology").format(s));
    news_items.append(py::str("Analysts raise price target for {}").format(s));
    news_items.append(py::str("{} reports better than expected earnings").format(s));
    news_items.append(py::str("New product launch boosts {} shares").format(s));
    news_items.append(py::str("{} partners with a major tech firm").format(s));
    news_items.append(py::str("Regulatory changes impact {}'s sector").format(s));
    news_items.append(py::str("{} to release new sustainability report").format(s));
    // A negative count is the sampler's ValueError.
    py::object k = a.global("min")(days, py::len(news_items));
    py::dict result;
    result["symbol"] = s;
    // Sampling is without replacement, so no headline repeats, and the order is random too. The
    // order in which the list is built therefore affects what a seeded run returns.
    result["news"] = a.global("random").attr("sample")(news_items, k);
    // Reports the number asked for, not the capped one: a request for 10 days says 10 beside seven
    // headlines.
    result["days"] = days;
    return result;
}

// The globals set first are the ones the two functions look up when called: "random" for the draws
// and "logger" for the log lines.
void body(rt::Scope& m) {
    m.set("__doc__", py::str("Defines tools for stock market data.\n\n"
                             "Two LangChain tools with generated mock data: a stock's price with its daily change,\n"
                             "and recent news headlines about it."));
    m.set("random", rt::import("random"));
    m.from_import("typing", {"Any"});
    m.from_import("langchain_core.tools", {"tool"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.set("logger", tools::managed_logger(m));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object Field = m.get("Field");
    py::object BaseModel = m.get("BaseModel");

    rt::ClassBuilder price_input =
        m.cls("StockPriceInput", py::make_tuple(BaseModel), py::dict(), "Input for the stock price tool.");
    // The ellipsis marks the field as required in pydantic, unlike days below, which has a
    // default.
    price_input.field("symbol", str_t,
                      tools::described(Field, py::ellipsis(), "The stock symbol (e.g., AAPL, MSFT) to get the price for."));
    py::object StockPriceInput = price_input.finish();

    rt::ClassBuilder news_input =
        m.cls("StockNewsInput", py::make_tuple(BaseModel), py::dict(), "Input for the stock news tool.");
    news_input.field("symbol", str_t,
                     tools::described(Field, py::ellipsis(), "The stock symbol (e.g., AAPL, MSFT) to get news for."));
    // The default of 7 is repeated in the signature of get_stock_news below. Keep the two equal,
    // or the schema and the plain function will disagree about a missing count.
    news_input.field("days", int_t, tools::described(Field, py::int_(7), "Number of days of news to retrieve."));
    py::object StockNewsInput = news_input.finish();

    py::object result_t = rt::type(PyDict_Type)[py::make_tuple(str_t, m.get("Any"))];
    py::object tool = m.get("tool");
    // The function is made unbound first, because the module name must end up holding the
    // decorated tool and not the plain function.
    py::object price = tools::python_function(m, "get_stock_price", {Param("symbol").ann(str_t)}, get_stock_price,
                                              "Get current stock price and performance data for a given symbol.",
                                              result_t);
    // Equivalent to decorating with tool(args_schema=StockPriceInput): the first call returns the
    // decorator and the second applies it to the function.
    m.set("get_stock_price", rt::call(tool, {}, {{"args_schema", StockPriceInput}})(price));
    py::object news = tools::python_function(
        m, "get_stock_news", {Param("symbol").ann(str_t), Param("days", py::int_(7)).ann(int_t)}, get_stock_news,
        "Get recent news for a stock for a specified number of days.", result_t);
    m.set("get_stock_news", rt::call(tool, {}, {{"args_schema", StockNewsInput}})(news));
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.stock_tools", body);
