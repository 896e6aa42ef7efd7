// The weather example tool for the ADK agent: a plain function over a fixed
// six-city table, also bound as `weather_tool`.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

constexpr const char* kGetWeatherDoc =
    "Gets detailed weather information for a specified location.\n\n"
    "    Args:\n"
    "        location: The name of the city to get weather for.\n\n"
    "    Returns:\n"
    "        A dictionary containing:\n"
    "            - location: The requested location name\n"
    "            - weather: A dictionary with temperature, conditions, and humidity\n"
    "    ";

// Table entries, the unknown-city answer and the error answer all take this shape, so a caller can
// read the same three text fields whatever the outcome. Units are part of the text.
py::dict weather_record(const char* temperature, const char* conditions, const char* humidity) {
    py::dict record;
    record["temperature"] = py::str(temperature);
    record["conditions"] = py::str(conditions);
    record["humidity"] = py::str(humidity);
    return record;
}

// The city is the text before the first comma, trimmed and title-cased
// (str.title: a letter after a non-letter starts a word), matched exactly.
py::object get_weather(Args& a) {
    py::object location = a[0];
    py::object logger = a.global("logger");
    try {
        // For " new york, USA" the split leaves " new york", strip gives "new york" and title
        // gives "New York", which is in the table. An empty text stays empty and takes the
        // not-available path.
        py::object city_name = location.attr("split")(",")[py::int_(0)].attr("strip")().attr("title")();
        py::object table = a.global("WEATHER_DATA");
        if (rt::contains(table, city_name)) {
            // This is the table's own dictionary, not a copy, so a caller that changes the
            // returned weather changes later answers too.
            py::object record = table[city_name];
            logger.attr("info")(py::str("Found weather for {}: {}").format(city_name, record));
            py::dict result;
            result["location"] = city_name;
            result["weather"] = record;
            return result;
        }
        // The message quotes the argument as given, while the result's location holds the
        // normalised city: "paris, France" is quoted whole but returned as "Paris".
        py::str message = py::str("Weather data not available for {}").format(location);
        logger.attr("warning")(message);
        py::dict result;
        result["location"] = city_name;
        result["weather"] = weather_record("Unknown", "No data available", "Unknown");
        result["message"] = message;
        return result;
    } catch (py::error_already_set& e) {
        // Ordinary errors become a result, for example the missing split method when location is
        // None; an interrupt or system exit passes through.
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        py::str error_msg = py::str("Error getting weather for {}: {}").format(location, e.value());
        logger.attr("error")(error_msg);
        py::dict result;
        // The raw argument is returned here because the failure may have come before a city name
        // existed.
        result["location"] = location;
        result["error"] = error_msg;
        result["weather"] = weather_record("Error", "Error retrieving data", "Error");
        return result;
    }
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Weather example tool for the Google ADK agent."));
    m.set("logger", tools::managed_logger(m));

    // Keys must be spelled as str.title leaves them, or no lookup finds them: "Rio de Janeiro"
    // would never match, since the query becomes "Rio De Janeiro".
    py::dict table;
    table["Jakarta"] = weather_record("32°C", "Partly cloudy with high humidity", "78%");
    table["Singapore"] = weather_record("30°C", "Scattered thunderstorms", "85%");
    table["Tokyo"] = weather_record("25°C", "Clear skies", "65%");
    table["London"] = weather_record("18°C", "Light rain", "82%");
    table["New York"] = weather_record("22°C", "Sunny", "60%");
    table["Sydney"] = weather_record("24°C", "Clear", "70%");
    m.set("WEATHER_DATA", table);

    py::object fn = tools::def_python_function(m, "get_weather", {Param("location").ann(rt::type(PyUnicode_Type))},
                                               get_weather, kGetWeatherDoc, rt::type(PyDict_Type));
    // Both names refer to one function object.
    m.set("weather_tool", fn);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.adk_weather_tool", body);
