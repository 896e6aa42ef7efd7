// The weather example tool for graph agents: a LangChain tool over a fixed
// five-city table, with its argument schema.
#include "python_functions.hpp"

namespace {

namespace tools = vesk_agents::examples::tools;
using rt::Args;
using rt::Param;

constexpr const char* kWeatherToolDoc =
    "Gets the weather for a specified city.\n\n"
    "    Args:\n"
    "        city: The name of the city to get weather for.\n\n"
    "    Returns:\n"
    "        A string describing the weather conditions.\n"
    "    ";

// The table belongs to the tool (its function's data), not to the module.
py::dict weather_data() {
    // Keys must be written the way strip() and title() leave a name, because only the requested
    // city is normalised. A key such as "McAllen" would never match, since title() yields
    // "Mcallen".
    py::dict data;
    data["Jakarta"] = py::str("32°C, Partly cloudy with high humidity");
    data["Singapore"] = py::str("30°C, Scattered thunderstorms");
    data["Tokyo"] = py::str("25°C, Clear skies");
    data["London"] = py::str("18°C, Light rain");
    data["New York"] = py::str("22°C, Sunny");
    return data;
}

// Looks the city up in normalised form, so " new york " finds "New York". An unknown city raises
// nothing: the caller gets a message text, which names the city as it was given.
py::object weather_tool(Args& a) {
    py::object city = a[0];
    py::object logger = a.global("logger");
    py::object city_name = city.attr("strip")().attr("title")();
    // This is the dict that body passes to m.fn as its last argument.
    py::object table = a.data();
    if (rt::contains(table, city_name)) {
        py::object text = table[city_name];
        logger.attr("info")(py::str("Found weather for {}: {}").format(city_name, text));
        return text;
    }
    py::str message = py::str("Weather data not available for {}").format(city);
    logger.attr("warning")(message);
    return message;
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Weather example tool for LangChain and LangGraph agents."));
    m.from_import("langchain_core.tools", {"tool"});
    m.from_import("pydantic", {"BaseModel"});
    m.set("logger", tools::managed_logger(m));

    py::handle str_t = rt::type(PyUnicode_Type);
    rt::ClassBuilder schema = m.cls("WeatherToolInputSchema", py::make_tuple(m.get("BaseModel")), py::dict(),
                                    "Schema for weather tool input.");
    // Annotated without a default, which makes city a required field of the pydantic model.
    schema.annotate("city", str_t);
    py::object WeatherToolInputSchema = schema.finish();

    py::object fn = rt::python_function_shim(
        m.fn("weather_tool", {Param("city").ann(str_t)}, weather_tool, kWeatherToolDoc, str_t, weather_data()));
    // Called with keywords only, tool returns a decorator, which is then applied to fn. The
    // explicit args_schema takes the place of one derived from the signature.
    py::object decorator = rt::call(m.get("tool"), {}, {{"args_schema", WeatherToolInputSchema}});
    m.set("weather_tool", decorator(fn));
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.langchain_weather_tool", body);
