// The forecast example operation served by the demo MCP servers: a forecast
// sentence for a lower-case weekday from a fixed seven-day table.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

constexpr const char* kForecastDoc =
    "Get the weather forecast for a specific day of the week.\n\n"
    "    Args:\n"
    "        day: The day of the week (monday, tuesday, wednesday, etc.)\n\n"
    "    Returns:\n"
    "        str: A weather forecast message including conditions and temperature.\n"
    "    ";

// The day must be one of the seven keys exactly; anything else is the
// table's KeyError naming the day.
py::object get_weather_forecast(Args& a) {
    py::object day = a[0];
    // The lookup uses the caller's text as it is, so "monday" is found while "Monday" fails. The
    // table is read from the module's globals, under the name body binds.
    py::object weather_data = a.global("DAILY_WEATHER")[day];
    // capitalize raises the first letter and lowers the rest. For "monday" the record is sunny,
    // 28, 32, which gives "Weather forecast for Monday: Sunny with temperatures between 28°C and
    // 32°C".
    return py::str("Weather forecast for {}: {} with temperatures between {}°C and {}°C")
        .format(day.attr("capitalize")(), weather_data["condition"].attr("capitalize")(), weather_data["temp_low"],
                weather_data["temp_high"]);
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Weather forecast example tool served by the demo MCP servers."));
    m.from_import("typing", {"Literal"});

    // The order matters: a day's position here selects its row in forecasts below.
    const char* days[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
    py::list names;
    for (const char* d : days) names.append(py::str(d));
    // Subscripting with a tuple makes each name its own alternative, as Literal["monday",
    // "tuesday", ...] does in Python. A list would count as one single argument.
    py::object DayOfWeek = m.get("Literal")[py::tuple(names)];
    m.set("DayOfWeek", DayOfWeek);

    struct Forecast {
        const char* condition;
        int low, high;
    };
    // One row per entry of days, in the same order, with the lower temperature first.
    const Forecast forecasts[] = {{"sunny", 28, 32},  {"partly cloudy", 25, 28}, {"cloudy", 22, 25},
                                  {"light rain", 20, 23}, {"windy", 19, 24},     {"sunny", 27, 31},
                                  {"partly cloudy", 24, 27}};
    py::dict table;
    // The bound must equal the length of both arrays. Index 2, for example, joins "wednesday" to
    // cloudy, 22, 25. The record is created inside the loop so that each day owns its dictionary;
    // a shared one would leave all days with the last row's values.
    for (int i = 0; i < 7; ++i) {
        py::dict record;
        record["condition"] = py::str(forecasts[i].condition);
        record["temp_low"] = py::int_(forecasts[i].low);
        record["temp_high"] = py::int_(forecasts[i].high);
        table[py::str(days[i])] = record;
    }
    m.set("DAILY_WEATHER", table);

    // The annotation is the Literal built above, so the signature lists the accepted days, while
    // the function itself relies on the table lookup to reject others.
    tools::def_python_function(m, "get_weather_forecast", {Param("day").ann(DayOfWeek)}, get_weather_forecast,
                               kForecastDoc, rt::type(PyUnicode_Type));
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.weather_forecast_tool", body);
