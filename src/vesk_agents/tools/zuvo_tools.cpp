// The LangChain tools that the connector platform generates for one of its
// apps, generated on the first lookup of the app in ZUVO_AUTOMATED_TOOLS and
// then kept for the life of the process. The platform's app list is fetched
// once per process; both fetches make a bounded number of attempts and end
// in an empty list instead of an error.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

std::string attempt_text(long attempt, long attempts) {
    return std::to_string(attempt) + " / " + std::to_string(attempts);
}

py::object get_zuvo_modules_with_retry(Args& a) {
    py::object logger = a.global("logger");
    py::object base_url = a.global("ZUVO_API_BASE_URL"), api_key = a.global("ZUVO_API_KEY");
    // Checked before the client is built, so a process without credentials gets one warning and an
    // empty list and makes no attempts.
    if (!rt::truthy(base_url) || !rt::truthy(api_key)) {
        logger.attr("warning")("ZUVO credentials missing (base_url or api_key); returning empty modules list");
        return py::list();
    }
    py::object client = rt::call(a.global("ZuvoConnector"), {}, {{"api_base_url", base_url}, {"api_key", api_key}});
    // With a value of 0 the loop does not run at all: the error is logged and the empty list
    // returned.
    long attempts = static_cast<long>(rt::clamped(a.global("ZUVO_FETCH_MAX_RETRIES"), 0, std::numeric_limits<long>::max()));
    py::list result;
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        try {
            result = rt::list_of(client.attr("get_available_modules")());
            // An empty list counts as a failed attempt, the same as an exception, and the next
            // attempt follows with no pause. With 3 attempts, three empty answers log "1 / 3" to
            // "3 / 3" and then the final error. Whatever leaves the loop at its end is therefore
            // an empty list.
            if (py::len(result) > 0) return result;
            logger.attr("warning")("Failed to get ZUVO available modules, retrying... (attempt " +
                                   attempt_text(attempt, attempts) + ")");
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            logger.attr("exception")(py::str("Exception when getting ZUVO available modules (attempt " +
                                             attempt_text(attempt, attempts) + "): ") +
                                     py::str(e.value()));
        }
    }
    logger.attr("error")("Failed to get ZUVO available modules after maximum retries");
    return result;
}

// The list is kept on this function object as `_cache`, also when empty.
py::object get_zuvo_modules(Args& a) {
    py::handle fn = a.function();
    // The attribute is set only after the fetch has returned, so a fetch that raises leaves no
    // cache and the next call tries again. A stored empty list, by contrast, is final until
    // `_cache` is removed. Callers receive the cached list itself, so changing it changes it for
    // all of them.
    if (!rt::has_attr(fn, "_cache")) py::setattr(fn, "_cache", a.global("get_zuvo_modules_with_retry")());
    return fn.attr("_cache");
}

// Python's dict calls this only for a subscript lookup of an absent key; `get` and `in` do not
// reach it and so generate nothing.
py::object lazy_missing(Args& a) {
    py::object self = a[0], app = a[1];
    // The list for an unknown app is new and is not stored, so lookups of arbitrary names do not
    // fill the mapping.
    if (!rt::contains(a.global("get_zuvo_modules")(), app)) return py::list();
    py::object logger = a.global("logger");
    long attempts = static_cast<long>(rt::clamped(a.global("ZUVO_FETCH_MAX_RETRIES"), 0, std::numeric_limits<long>::max()));
    py::object result = py::list();
    for (long attempt = 1; attempt <= attempts; ++attempt) {
        try {
            // A new generator is built for each attempt, inside the try, so a constructor that
            // raises uses up one attempt just as a failed generation does.
            py::object generator = rt::call(a.global("ZUVOConnectorToolGenerator"), {},
                                            {{"api_base_url", a.global("ZUVO_API_BASE_URL")},
                                             {"api_key", a.global("ZUVO_API_KEY")},
                                             {"app_name", app}});
            result = generator.attr("generate_tools")();
            if (rt::truthy(result)) {
                // Storing the tools is what makes later lookups bypass this function. Only a
                // non-empty result gets here. PyDict_SetItem takes its own references and signals
                // failure by a negative result with the error set, which the handler below then
                // treats as a failed attempt.
                if (PyDict_SetItem(self.ptr(), app.ptr(), result.ptr()) < 0) throw py::error_already_set();
                return result;
            }
            logger.attr("warning")("Failed to create ZUVO tools, retrying... (attempt " +
                                   attempt_text(attempt, attempts) + ")");
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            logger.attr("exception")(py::str("Exception when creating ZUVO tools for app '") + py::str(app) +
                                     py::str("' (attempt " + attempt_text(attempt, attempts) + "): ") +
                                     py::str(e.value()));
        }
    }
    logger.attr("error")("Failed to create ZUVO tools after maximum retries");
    // Nothing was stored, so the next lookup of the same app starts again with a full set of
    // attempts.
    return result;
}

void body(rt::Scope& m) {
    m.from_import("typing", {"Dict", "List"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("zuvo_connectors", {"ZUVOConnectorToolGenerator", "ZuvoConnector"});
    // The functions above look these names up in this module's globals at call time, so they must
    // be bound here under exactly these names.
    m.from_import("vesk_agents.tools.constants", {"ZUVO_API_BASE_URL", "ZUVO_API_KEY", "ZUVO_FETCH_MAX_RETRIES"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));

    py::handle str_t = rt::type(PyUnicode_Type);
    py::object list_str = m.get("List")[str_t];
    py::object tools_t = m.get("List")[m.get("BaseTool")];
    m.def("get_zuvo_modules_with_retry", {}, get_zuvo_modules_with_retry,
          "Fetch the platform's app names with a bounded number of attempts; an empty list when that fails.",
          list_str);
    m.def("get_zuvo_modules", {}, get_zuvo_modules,
          "Return the platform's app names, fetched once per process.", list_str);

    rt::ClassBuilder c = m.cls("LazyZuvoToolsDict", py::make_tuple(rt::type(PyDict_Type)), py::dict(),
                               "Mapping from app name to the app's tools, generated on the first lookup of an app.");
    c.def("__missing__", {Param("self"), Param("app").ann(str_t)}, lazy_missing,
          "Generate and store the tools of an app the platform offers; an empty list otherwise.", tools_t);
    py::object lazy = c.finish();

    // This fixed list plays no part in the lookup: __missing__ asks get_zuvo_modules which apps
    // exist, so adding a name here does not make its tools available.
    py::list modules;
    for (const char* name : {"github", "twitter", "google", "google_drive", "google_mail", "google_docs"}) {
        modules.append(py::str(name));
    }
    m.set("ZUVO_MODULES", modules);
    // The mapping starts empty and loading the module contacts no platform; the first request
    // waits for the first subscript lookup.
    m.set("ZUVO_AUTOMATED_TOOLS", lazy());
    py::dict annotations;
    annotations["ZUVO_MODULES"] = list_str;
    annotations["ZUVO_AUTOMATED_TOOLS"] = m.get("Dict")[py::make_tuple(str_t, tools_t)];
    m.set("__annotations__", annotations);
}

}  // namespace

RT_MODULE("vesk_agents.tools.zuvo_tools", body);
