// ZUVOConnector: runs one endpoint of a connector app through the connector
// SDK, follows the platform's pagination (by cursor or by page number) and
// returns one response mapping with the items of every page. Failures of the
// platform call come back as an error mapping, never as an exception.
//
// A platform that never reports its last page must not hang the call or grow
// memory without end: pagination stops when a cursor comes back that was
// already sent, when a page repeats the previous one, or after MAX_PAGES
// requests, with a warning, and what was gathered is returned.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Delegates to the mapping's own `get`, so the fallback stands in only for an absent key. A key
// that is present with None gives None: {"meta": None} yields None here, not the empty dict passed
// as fallback, which is why callers test the result for truth before using it.
py::object get(py::handle mapping, const char* key, py::handle fallback) {
    return mapping.attr("get")(py::str(key), fallback);
}

// `first, second = result`, with Python's unpacking errors.
std::pair<py::object, py::object> unpack_two(py::handle result) {
    // PyObject_GetIter hands over a new reference, or null with a Python error set when the value
    // cannot be iterated. Stealing takes that reference without counting it twice, and the null
    // case is turned into the C++ exception that carries the Python error.
    py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(result.ptr()));
    if (!it) throw py::error_already_set();
    py::object items[3];
    int n = 0;
    // At most three items are drawn: the third is needed only to prove that there are too many, so
    // even an endless iterator is left quickly. A pair ends with n at 2 and passes, one item ends
    // at 1 and three end at 3, and both of those raise.
    while (n < 3) {
        PyObject* next = PyIter_Next(it.ptr());
        if (!next) {
            // PyIter_Next returns null both at the end and on an error; only the error indicator
            // tells the two apart. Without this check a failing iterator would look like a short
            // one and its real error would be masked.
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        items[n++] = py::reinterpret_steal<py::object>(next);
    }
    if (n < 2) rt::raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) rt::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    return {items[0], items[1]};
}

// One request: the first item of what the SDK answers.
py::object request_page(py::handle self, py::handle action, py::handle endpoint, py::handle input,
                        py::handle max_attempts) {
    // The client's answer has to unpack into exactly two items. The second is dropped, and any
    // other shape raises ValueError, which reaches the handler in execute_endpoint.
    py::object result = rt::call(self.attr("zuvo").attr("execute"), {action, endpoint},
                                 {{"max_attempts", max_attempts}, {"input_", input}});
    return unpack_two(result).first;
}

void gather(py::list& items, py::handle response) {
    // Missing, None and empty data add nothing, so such a page is harmless to the list. Otherwise
    // `extend` adds the elements one by one, which keeps the result flat across pages and in
    // request order.
    py::object data = get(response, "data", py::none());
    if (rt::truthy(data)) items.attr("extend")(data);
}

// The response's meta when it announces a further page, else null.
py::object next_page_meta(py::handle response) {
    py::object meta = get(response, "meta", py::dict());
    // The null object returned here is not Python's None: it lets callers write `!meta` without
    // touching Python. An absent or falsy `has_next` counts as the last page.
    if (!rt::truthy(meta) || !rt::truthy(get(meta, "has_next", py::bool_(false)))) return py::object();
    return meta;
}

// A new mapping: every entry of `input`, then `key` set to `value`.
py::dict with_entry(py::handle input, const char* key, py::handle value) {
    // Building a fresh dict leaves the mapping passed in by the caller unchanged. The key is set
    // after the copy, so it replaces an older value of the same name, such as the previous page's
    // cursor.
    py::dict next;
    next.attr("update")(input);
    next[py::str(key)] = value;
    return next;
}

void stopped(Args& a, py::handle endpoint, const std::string& why) {
    a.global("logger").attr("warning")(py::str("Pagination of ") + py::str(endpoint) + py::str(" stopped: " + why) +
                                       py::str("; returning the items gathered so far"));
}

bool at_page_cap(Args& a, long requests, py::handle endpoint) {
    // `requests` counts the requests already made. With a cap of 1000, the check after request 999
    // lets one more go out and the check after request 1000 stops. Because callers check only
    // after requesting, a cap of 0 still allows the first request. The cap is looked up on each
    // check.
    long cap = static_cast<long>(rt::clamped(a.global("MAX_PAGES"), 0, std::numeric_limits<long>::max()));
    if (requests < cap) return false;
    stopped(a, endpoint, "the platform still reports further pages after " + std::to_string(cap) + " pages");
    return true;
}

py::object init(Args& a) {
    py::object self = a[0], base_url = a[1], api_key = a[2];
    // None and the empty string are both refused, before a client is built, so `zuvo` is assigned
    // only when both values are present.
    if (!rt::truthy(base_url) || !rt::truthy(api_key)) {
        rt::raise(PyExc_ValueError, "ZUVO_API_BASE_URL and ZUVO_API_KEY must be provided");
    }
    self.attr("zuvo") = rt::call(a.global("ZuvoConnector"), {}, {{"api_base_url", base_url}, {"api_key", api_key}});
    return py::none();
}

py::object execute_endpoint(Args& a) {
    py::object self = a[0], action = a[1], endpoint = a[2], input = a[3], max_attempts = a[4];
    py::object logger = a.global("logger");
    logger.attr("info")(py::str("Executing endpoint: ") + py::str(endpoint));
    try {
        // The paginator is called by name on self, so a subclass that overrides one of these
        // methods, or _format_response, has its version used.
        const char* fetch = rt::truthy(a[5]) ? "_fetch_with_cursor_pagination" : "_fetch_with_page_pagination";
        py::object pair = self.attr(fetch)(action, endpoint, input, max_attempts);
        // Unpacking and formatting happen inside the try, so a malformed pair or response ends in
        // the error mapping just as a failed request does.
        auto [response, all_data] = unpack_two(pair);
        return self.attr("_format_response")(response, all_data);
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception does not accept pass through to the caller unchanged; only
        // accepted ones become a mapping.
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        py::str text(e.value());
        logger.attr("error")(py::str("Error fetching data from ") + py::str(endpoint) + py::str(": ") + text);
        // Only the failure mapping has an "error" key, so its presence is how a caller tells
        // failure from an empty success. The pages gathered before the failure are gone with the
        // paginator's local list: an error on page 3 also discards pages 1 and 2.
        py::dict failure;
        failure["0"] = py::dict();
        failure["data"] = py::list();
        failure["meta"] = py::dict();
        failure["error"] = text;
        return failure;
    }
}

py::object fetch_with_cursor_pagination(Args& a) {
    py::object self = a[0], action = a[1], endpoint = a[2], input = a[3], max_attempts = a[4];
    py::list items;
    // Every cursor sent; the caller's own cursor counts as sent.
    py::list sent;
    // Recording the starting cursor catches a platform that answers it with itself. If the caller
    // starts at "a" and the first response announces "a" again, the loop ends after that one
    // request instead of fetching the same page twice.
    py::object first_cursor = get(input, "cursor", py::none());
    if (!first_cursor.is_none()) sent.append(first_cursor);
    py::object response;
    for (long requests = 1;; ++requests) {
        response = request_page(self, action, endpoint, input, max_attempts);
        gather(items, response);
        py::object meta = next_page_meta(response);
        // A further page can be requested only with a cursor, so a response that has `has_next`
        // but no `forwards_cursor` ends the loop quietly, without a warning.
        if (!meta || !rt::contains(meta, py::str("forwards_cursor"))) break;
        py::object cursor = meta[py::str("forwards_cursor")];
        // The page carrying a repeated cursor has already been gathered and is kept; only the
        // request that would follow is withheld. Searching all sent cursors also catches longer
        // cycles, such as a, b, a.
        if (rt::contains(sent, cursor)) {
            stopped(a, endpoint, "the platform repeated cursor " + rt::text(py::repr(cursor)));
            break;
        }
        // Reached only when a new cursor is waiting, so the cap warning is not logged for a run
        // that ended by itself.
        if (at_page_cap(a, requests, endpoint)) break;
        sent.append(cursor);
        // Only the cursor changes from one request to the next; the other entries of the input are
        // carried along.
        input = with_entry(input, "cursor", cursor);
    }
    return py::make_tuple(response, items);
}

py::object fetch_with_page_pagination(Args& a) {
    py::object self = a[0], action = a[1], endpoint = a[2], input = a[3], max_attempts = a[4];
    py::list items;
    // The default of 1 is used for counting and is not added to the first request, which goes out
    // with the input as given. An input with page 4 continues with 5, one without a page continues
    // with 2.
    py::object page = get(input, "page", py::int_(1));
    py::object response, previous;
    for (long requests = 1;; ++requests) {
        response = request_page(self, action, endpoint, input, max_attempts);
        // A platform that ignores the page number answers the same page again.
        if (previous && response.equal(previous)) {
            stopped(a, endpoint, "the platform answered page " + rt::text(page) + " like the page before");
            break;
        }
        gather(items, response);
        // The order matters: at_page_cap logs a warning when it returns true, so it may run only
        // once a further page has been announced.
        if (!next_page_meta(response) || at_page_cap(a, requests, endpoint)) break;
        // Only the latest page is kept for comparison, so memory does not grow with it. Pages that
        // alternate are not recognised as repeats and are bounded by the cap alone.
        previous = response;
        page = page + py::int_(1);
        input = with_entry(input, "page", page);
    }
    return py::make_tuple(response, items);
}

py::object format_response(Args& a) {
    py::object response = a[1], all_data = a[2];
    py::object meta = get(response, "meta", py::dict());
    py::dict result;
    result["0"] = get(response, "0", py::dict());
    if (!rt::truthy(meta)) {
        result["data"] = get(response, "data", py::dict());
        result["meta"] = get(response, "meta", py::dict());
    } else {
        // When nothing was gathered, the response's own data is passed on as received, for example
        // an empty dict or None; the empty list appears only if the key is absent.
        result["data"] = rt::truthy(all_data) ? all_data : get(response, "data", py::list());
        result["meta"] = response[py::str("meta")];
    }
    return result;
}

void body(rt::Scope& m) {
    m.set("logging", rt::import("logging"));
    m.from_import("typing", {"Any"});
    m.from_import("zuvo_connectors.connector", {"ZuvoConnector"});
    // Has to be set before the class is built, because the definition of execute_endpoint reads it
    // as a default. That default is fixed at definition, so rebinding MAX_ATTEMPTS later does not
    // alter it.
    m.set("MAX_ATTEMPTS", py::int_(3));
    m.set("MAX_PAGES", py::int_(1000));
    m.set("logger", rt::get_logger(m.module_name()));

    py::object Any = m.get("Any");
    py::handle str_t = rt::type(PyUnicode_Type), int_t = rt::type(PyLong_Type), bool_t = rt::type(PyBool_Type);
    py::object dict_str_any = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object pair_t = rt::type(PyTuple_Type)[py::make_tuple(dict_str_any, rt::type(PyList_Type)[Any])];

    rt::ClassBuilder c = m.cls("ZUVOConnector", py::tuple(), py::dict(), "Handler for fetching data using the ZUVO Connector.");
    c.field("zuvo", m.get("ZuvoConnector"), py::none());
    c.def("__init__", {Param("self"), Param("api_base_url").ann(str_t), Param("api_key").ann(str_t)}, init,
          "Build the SDK client of the platform at api_base_url with api_key.\n\n"
          "Raises ValueError when either is missing or empty.",
          py::none());
    // The function body reads its arguments by position, a[0] to a[5], so the order of these
    // parameters must stay in step with it.
    c.def("execute_endpoint",
          {Param("self"), Param("action").ann(str_t), Param("endpoint").ann(str_t), Param("input_").ann(dict_str_any),
           Param("max_attempts", m.get("MAX_ATTEMPTS")).ann(int_t), Param("forwards_cursor", true).ann(bool_t)},
          execute_endpoint,
          "Run one endpoint of a connector app through every page and return {\"0\", \"data\", \"meta\"}.\n\n"
          "forwards_cursor chooses cursor pagination (true) or page numbers (false). A failure is logged\n"
          "and returned as the same mapping with empty values and the error's text under \"error\".",
          dict_str_any);
    // Both paginators share these parameters because execute_endpoint picks one by name and calls
    // either with the same four arguments.
    Param act = Param("action").ann(str_t), ep = Param("endpoint").ann(str_t), in = Param("input_").ann(dict_str_any),
          att = Param("max_attempts").ann(int_t);
    c.def("_fetch_with_cursor_pagination", {Param("self"), act, ep, in, att}, fetch_with_cursor_pagination,
          "Request pages by the platform's forwards cursor; return the last response and every page's items.",
          pair_t);
    c.def("_fetch_with_page_pagination", {Param("self"), act, ep, in, att}, fetch_with_page_pagination,
          "Request pages by page number; return the last response and every page's items.", pair_t);
    c.def("_format_response", {Param("self"), Param("response").ann(dict_str_any), Param("all_data").ann(rt::type(PyList_Type)[Any])},
          format_response, "Build the result mapping from the last response and the gathered items.", dict_str_any);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.tools.zuvo_connector", body);
