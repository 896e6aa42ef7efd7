// _A2AApplication: the SDK's Starlette application with its request entry
// replaced. The SDK validates a whole body against its union of requests at
// once, so every fault there became an invalid request without the id; here
// a body is taken apart as JSON-RPC 2.0 orders it: parse error (-32700),
// invalid request (-32600), unknown method (-32601), then the method's own
// parameters (-32602, validated strictly against the method's schema), each
// answer echoing a readable id; a request without an id is checked in the
// same order and refused for its missing id last. Push-notification methods
// on a card without push notifications are not supported (-32003), nor are
// message/stream and tasks/resubscribe on a card that does not stream
// (-32004). Message parts are checked against the agent card's input modes
// (-32005) before any work starts. Dispatch and the replies of valid requests
// stay the SDK's, but for an unexpected failure: its text stays in the log,
// under the request's id, and the reply (-32603) says the package's own
// sentence.
#include <algorithm>
#include <cmath>

#include "groups.hpp"

namespace vesk_agents::a2a::server::served_app {
namespace {

using rt::Args;
using rt::Param;

// An error reply as JSON. It may echo a string the client sent (its id, its
// method) holding a lone surrogate, JSON's "\ud800" escape, which has no
// UTF-8 form: such a reply goes with its non-ASCII characters escaped, as the
// client wrote them.
py::object json_reply(Args& a, py::handle reply) {
    try {
        return a.global("JSONResponse")(reply);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeEncodeError)) throw;
    }
    return a.global("Response")(a.global("json").attr("dumps")(reply), py::arg("media_type") = "application/json");
}

// The SDK's error response leaves out an id of null, which JSON-RPC 2.0
// requires when the request's id could not be read, and takes no id that is
// a number with a fraction: the id is set on the written reply.
py::object error_reply(Args& a, py::handle request_id, py::object error) {
    py::object reply = a.global("JSONRPCErrorResponse")(py::arg("id") = py::none(), py::arg("error") = error)
                           .attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_none") = true);
    reply[py::str("id")] = request_id;
    py::object line = py::str("Request Error (ID: {}): Code={}, Message='{}'")
                          .format(request_id, error.attr("code"), error.attr("message"));
    // A lone surrogate the client sent (in its id or method) is logged as its
    // escape: a handler writing UTF-8 would fail on the line.
    line = line.attr("encode")("utf-8", "backslashreplace").attr("decode")("utf-8");
    a.global("logger").attr("warning")(line);
    return json_reply(a, reply);
}

py::object failure(Args& a, const char* kind, py::object message) {
    return a.global(kind)(py::arg("message") = message);
}

// The request class of each method, as A2A names them.
py::dict method_table(Args& a) {
    py::dict table;
    const std::pair<const char*, const char*> methods[] = {
        {"message/send", "SendMessageRequest"},
        {"message/stream", "SendStreamingMessageRequest"},
        {"tasks/get", "GetTaskRequest"},
        {"tasks/cancel", "CancelTaskRequest"},
        {"tasks/resubscribe", "TaskResubscriptionRequest"},
        {"tasks/pushNotificationConfig/set", "SetTaskPushNotificationConfigRequest"},
        {"tasks/pushNotificationConfig/get", "GetTaskPushNotificationConfigRequest"},
        {"tasks/pushNotificationConfig/list", "ListTaskPushNotificationConfigRequest"},
        {"tasks/pushNotificationConfig/delete", "DeleteTaskPushNotificationConfigRequest"},
    };
    for (const auto& [method, cls] : methods) table[py::str(method)] = a.global(cls);
    return table;
}

// What a card that does not stream says to a method that needs streaming
// (nullptr for the other methods): what to use instead.
const char* not_streamed_text(const std::string& method) {
    if (method == "message/stream") {
        return "This agent does not stream: send the message with message/send and read its task with tasks/get.";
    }
    if (method == "tasks/resubscribe") {
        return "This agent does not stream, so its tasks cannot be resubscribed to: read the task with tasks/get.";
    }
    return nullptr;
}

// JSON-RPC 2.0 allows a string or any number as an id (its "SHOULD NOT
// contain fractional parts" binds the client). NaN and the infinities, which
// json.loads reads, are no JSON numbers.
bool valid_id(py::handle id) {
    if (PyFloat_Check(id.ptr())) return std::isfinite(PyFloat_AS_DOUBLE(id.ptr()));
    return PyUnicode_Check(id.ptr()) || (PyLong_Check(id.ptr()) && !PyBool_Check(id.ptr()));
}

// ---- the body as the request classes validate it
//
// The body is read once, by json.loads. The request classes validate it in
// JSON mode, strictly (a value of the wrong JSON type is refused, not
// coerced: "no" is no boolean), from JSON text the package writes from what
// json.loads read, so that nothing reads the body with other rules. Two
// things may differ in that text from the body:
// - a value nested deeper than any field the schema types is written as
//   null, since the validator's parser stops at a depth of 200 while
//   free-form values (metadata, data parts) may nest deeper. Such a request
//   is validated once more, leniently, from the body itself: it passed the
//   strict check, so the lenient one reads the same typed fields, and the
//   deep value stays whole;
// - JSON has one number type, so a number with a zero fraction is an
//   integer wherever the schema asks for one: where the validator refuses
//   such a number as no integer, it is written as the integer and the
//   request validated again. Free-form values keep what the client sent
//   (2.0 stays a float there).

// Deeper than any field of A2A's requests (the deepest, a file part's bytes,
// lies 7 levels down), and within the validator's parser.
constexpr int kTypedDepth = 32;
// The deepest a request may nest, the body itself being level 1. A reply
// that carries a free-form value of the request (a task's history holds its
// messages) writes it through pydantic, which writes no value nested more
// than 255 levels in itself; a request's free-form values lie 3 levels down
// or deeper, so within this depth every one of them can be carried.
constexpr int kMaxDepth = 256;

struct BodyWalk {
    bool deep = false;     // the validator reads null for a value too deep for it
    py::list too_deep;     // the path to the first level beyond kMaxDepth
    std::vector<py::object> path;
};

// What the validator reads in place of `v` at `level` (`v` itself when
// nothing in it changes), measuring the depth down to the first level
// beyond kMaxDepth, also below the levels the validator reads.
py::object for_validator(py::handle v, int level, BodyWalk& w) {
    py::object same = py::reinterpret_borrow<py::object>(v);
    bool is_dict = PyDict_Check(v.ptr());
    if ((!is_dict && !PyList_Check(v.ptr())) || !w.too_deep.empty()) return same;
    if (level > kMaxDepth) {
        for (const py::object& step : w.path) w.too_deep.append(step);
        return py::none();
    }
    bool read = level <= kTypedDepth;
    if (!read) w.deep = true;
    bool differs = false;
    py::object out_dict = read && is_dict ? py::object(py::dict()) : py::object();
    py::object out_list = read && !is_dict ? py::object(py::list()) : py::object();
    auto visit = [&](py::object step, py::handle child) {
        w.path.push_back(step);
        py::object value = for_validator(child, level + 1, w);
        w.path.pop_back();
        if (!read) return;
        differs = differs || !value.is(child);
        if (is_dict) {
            out_dict[step] = value;
        } else {
            if (PyList_Append(out_list.ptr(), value.ptr()) < 0) throw py::error_already_set();
        }
    };
    if (is_dict) {
        for (auto item : py::reinterpret_borrow<py::dict>(v))
            visit(py::reinterpret_borrow<py::object>(item.first), item.second);
    } else {
        Py_ssize_t index = 0;
        for (py::handle item : py::reinterpret_borrow<py::list>(v)) visit(py::int_(index++), item);
    }
    if (!read) return py::none();
    if (!differs) return same;
    return is_dict ? out_dict : out_list;
}

// `v` with the integral number at the validator's error location `loc` (from
// step `i` on) as an integer, copied along the way, so that the body itself
// stays as read; steps that name no member (a union's branch) are passed
// over. `fixed` says whether there was such a number.
py::object integer_at(py::handle v, py::handle loc, std::size_t i, bool& fixed) {
    py::object same = py::reinterpret_borrow<py::object>(v);
    if (i == py::len(loc)) {
        if (!PyFloat_Check(v.ptr())) return same;
        double x = PyFloat_AS_DOUBLE(v.ptr());
        if (!std::isfinite(x) || std::floor(x) != x) return same;
        fixed = true;
        return py::reinterpret_steal<py::object>(PyLong_FromDouble(x));
    }
    py::object step = loc[py::int_(i)];
    bool member = false;
    if (PyDict_Check(v.ptr())) {
        member = rt::contains(v, step);
    } else if (PyList_Check(v.ptr()) && PyLong_Check(step.ptr())) {
        Py_ssize_t index = step.cast<Py_ssize_t>();
        member = index >= 0 && index < PyList_GET_SIZE(v.ptr());
    }
    if (!member) return integer_at(v, loc, i + 1, fixed);
    py::object copy = same.attr("copy")();
    copy[step] = integer_at(py::object(same[step]), loc, i + 1, fixed);
    return copy;
}

// The refusal of a request that nests deeper than kMaxDepth, naming where.
py::object too_deep(Args& a, const BodyWalk& w) {
    py::list shown;
    for (py::handle step : w.too_deep) {
        if (py::len(shown) == 3) break;
        shown.append(py::str(step));
    }
    std::string where = rt::text(py::str(".").attr("join")(shown));
    if (py::len(w.too_deep) > 3) where += "…";
    return failure(a, "InvalidParamsError",
                   py::str("Invalid params: {} nests deeper than {} levels, the most a request may nest (the "
                           "request itself is the first)")
                       .format(py::str(where), kMaxDepth));
}

// The message of a raw message/send or message/stream body, when it has one.
py::object raw_parts(py::handle body) {
    py::object params = body.attr("get")("params");
    if (!PyDict_Check(params.ptr())) return py::none();
    py::object message = params.attr("get")("message");
    if (!PyDict_Check(message.ptr())) return py::none();
    py::object parts = message.attr("get")("parts");
    return PyList_Check(parts.ptr()) ? parts : py::none();
}

// A part of a kind A2A does not know would fail the SDK's validation with a
// long list of union errors; this names it. A part without a kind would pass
// it as text (the SDK's text part has "text" for its default kind), though
// A2A requires the kind on every part.
py::object unknown_kind(py::handle parts) {
    std::size_t index = 0;
    for (py::handle part : parts) {
        if (PyDict_Check(part.ptr()) && !rt::contains(part, py::str("kind"))) {
            return py::str("Message part {} has no kind; parts are of kind text, file or data").format(index);
        }
        if (PyDict_Check(part.ptr())) {
            py::object kind = part[py::str("kind")];
            bool known = PyUnicode_Check(kind.ptr()) && (kind.equal(py::str("text")) || kind.equal(py::str("file")) ||
                                                         kind.equal(py::str("data")));
            if (!known) {
                return py::str("Message part {} has the unknown kind {!r}; parts are of kind text, file or data")
                    .format(index, kind);
            }
        }
        ++index;
    }
    return py::none();
}

py::object validation_summary(py::handle error) {
    py::list lines;
    for (py::handle item : error.attr("errors")(py::arg("include_url") = false)) {
        py::list where;
        for (py::handle step : item[py::str("loc")]) where.append(py::str(step));
        lines.append(py::str("{}: {}").format(py::str(".").attr("join")(where), item[py::str("msg")]));
    }
    return py::str("Invalid params: ") + py::str("; ").attr("join")(lines);
}

// The checks of a valid request's parameters that its schema leaves open.
py::object parameter_fault(Args& a, py::handle request) {
    py::object params = request.attr("params");
    py::object history = py::none();
    py::object message = rt::attr_or_none(params, "message");
    if (!message.is_none()) {
        py::object configuration = params.attr("configuration");
        if (!configuration.is_none()) history = configuration.attr("historyLength");
    } else {
        history = rt::attr_or_none(params, "historyLength");
    }
    // Compared as Python integers: a client may send any number of digits.
    if (!history.is_none() && history < py::int_(0)) {
        return failure(a, "InvalidParamsError", py::str("Invalid params: historyLength must not be negative"));
    }
    if (message.is_none()) return py::none();
    py::object parts = message.attr("parts");
    if (py::len(parts) == 0) {
        return failure(a, "InvalidParamsError", py::str("Invalid params: message.parts must not be empty"));
    }
    std::vector<std::string> modes = card_input_modes(a[0].attr("agent_card"));
    std::size_t index = 0;
    for (py::handle part : parts) {
        std::string refused = refused_part(modes, part.attr("root"), index++);
        if (!refused.empty()) return failure(a, "ContentTypeNotSupportedError", py::str(refused));
    }
    return py::none();
}

// _handle_requests(self, request)
rt::Coro handle_requests(Args a) {
    py::object self = a[0], request = a[1];
    py::object request_id = py::none();
    py::object body, raw;
    try {
        raw = co_await request.attr("body")();
        body = a.global("json").attr("loads")(raw);
    } catch (py::error_already_set& e) {
        // Invalid JSON, a body that is not UTF-8, nesting beyond the parser's depth.
        if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_RecursionError))) throw;
        co_return error_reply(a, py::none(), failure(a, "JSONParseError", py::str(e.value())));
    }
    if (!PyDict_Check(body.ptr())) {
        co_return error_reply(a, py::none(),
                              failure(a, "InvalidRequestError", py::str("A request must be a JSON object")));
    }
    // A request without an id is a notification, still a request object: its
    // method and params are checked as any request's (answered with an id of
    // null), and only an otherwise valid one is refused for the missing id,
    // as A2A answers every request.
    bool notification = !rt::contains(body, py::str("id"));
    py::object no_id = failure(a, "InvalidRequestError", py::str("A request must have an id, a string or an integer"));
    if (!notification) {
        py::object id = body[py::str("id")];
        if (!valid_id(id)) co_return error_reply(a, py::none(), no_id);
        request_id = id;
    }
    py::object version = body.attr("get")("jsonrpc");
    if (!PyUnicode_Check(version.ptr()) || !version.equal(py::str("2.0"))) {
        co_return error_reply(a, request_id, failure(a, "InvalidRequestError", py::str("\"jsonrpc\" must be \"2.0\"")));
    }
    py::object method = body.attr("get")("method");
    if (!PyUnicode_Check(method.ptr())) {
        co_return error_reply(a, request_id,
                              failure(a, "InvalidRequestError", py::str("A request must name its method")));
    }
    py::object request_class = self.attr("_request_classes").attr("get")(method);
    if (request_class.is_none()) {
        co_return error_reply(a, request_id,
                              failure(a, "MethodNotFoundError", py::str("Method not found: {}").format(method)));
    }
    py::object parts = raw_parts(body);
    if (!parts.is_none()) {
        py::object unknown = unknown_kind(parts);
        if (!unknown.is_none()) co_return error_reply(a, request_id, failure(a, "InvalidParamsError", unknown));
    }
    // The request as its class reads it: the envelope's own members (any
    // other is ignored), under an id the SDK's types can carry: a
    // notification's params are validated under a stand-in id, the request
    // classes requiring one, and a number that is no integer is echoed by
    // the replies themselves (see create_response).
    py::object request_body = py::dict();
    request_body["jsonrpc"] = version;
    request_body["id"] = PyFloat_Check(request_id.ptr()) || notification ? py::object(py::int_(0)) : request_id;
    request_body["method"] = method;
    BodyWalk walk;
    py::object checked = request_body.attr("copy")();
    if (rt::contains(body, py::str("params"))) {
        py::object params = body[py::str("params")];
        walk.path.push_back(py::str("params"));
        checked["params"] = for_validator(params, 2, walk);
        request_body["params"] = params;
    }
    if (!walk.too_deep.empty()) co_return error_reply(a, request_id, too_deep(a, walk));
    py::object parsed;
    try {
        for (bool retried = false;; retried = true) {
            try {
                // Strict: a value of the wrong JSON type is refused, not coerced ("no" is no boolean).
                parsed = request_class.attr("model_validate_json")(a.global("json").attr("dumps")(checked),
                                                                   py::arg("strict") = true);
                break;
            } catch (py::error_already_set& e) {
                if (retried || !e.matches(a.global("ValidationError"))) throw;
                bool fixed = false;
                for (py::handle error : e.value().attr("errors")()) {
                    if (!py::object(error[py::str("type")]).equal(py::str("int_type"))) continue;
                    py::object loc = error[py::str("loc")];
                    checked = integer_at(checked, loc, 0, fixed);
                    bool same = false;
                    request_body = integer_at(request_body, loc, 0, same);
                }
                if (!fixed) throw;
            }
        }
        if (walk.deep) parsed = request_class.attr("model_validate")(request_body);
    } catch (py::error_already_set& e) {
        if (!e.matches(a.global("ValidationError"))) throw;
        py::object error = failure(a, "InvalidParamsError", validation_summary(e.value()));
        error.attr("data") = a.global("json").attr("loads")(e.value().attr("json")(py::arg("include_url") = false));
        co_return error_reply(a, request_id, error);
    }
    py::object fault = parameter_fault(a, parsed);
    if (!fault.is_none()) co_return error_reply(a, request_id, fault);
    if (notification) co_return error_reply(a, py::none(), no_id);
    // The SDK would answer these with an internal error (after logging its
    // traceback) or an unsupported operation; A2A has its own code for them.
    if (rt::text(method).rfind("tasks/pushNotificationConfig/", 0) == 0 &&
        !rt::truthy(self.attr("agent_card").attr("capabilities").attr("pushNotifications"))) {
        co_return error_reply(a, request_id, a.global("PushNotificationNotSupportedError")());
    }
    // The SDK would answer a streamed message with an internal error whose
    // text is the repr of its own error, and a resubscription as if the agent
    // streamed. Refused here, before any task is looked up: nothing runs or is
    // stored for them, and an unknown task id gets the same answer.
    const char* not_streamed = not_streamed_text(rt::text(method));
    if (not_streamed != nullptr && !rt::truthy(self.attr("agent_card").attr("capabilities").attr("streaming"))) {
        co_return error_reply(a, request_id, failure(a, "UnsupportedOperationError", py::str(not_streamed)));
    }

    py::object answer;
    py::object unexpected;
    try {
        py::object call_context = self.attr("_context_builder").attr("build")(request);
        // The request handler logs a streamed request's failure under its id.
        call_context.attr("state")[py::str(kRequestIdKey)] = request_id;
        py::object wrapped = a.global("A2ARequest").attr("model_construct")(parsed);
        bool streaming = rt::isinstance(parsed, a.global("SendStreamingMessageRequest")) ||
                         rt::isinstance(parsed, a.global("TaskResubscriptionRequest"));
        // An id the SDK's types cannot carry (a number that is no integer,
        // or one written with a fraction: JSON does not tell 1.0 from 1) is
        // echoed by create_response, which the SDK calls in this task.
        py::object echoed = a.global("_echoed_id");
        py::object token = echoed.attr("set")(PyFloat_Check(request_id.ptr()) ? request_id : py::object(py::none()));
        std::exception_ptr failed;
        try {
            answer = co_await self.attr(streaming ? "_process_streaming_request" : "_process_non_streaming_request")(
                request_id, wrapped, call_context);
        } catch (...) {
            failed = rt::caught();
        }
        echoed.attr("reset")(token);
        if (failed) std::rethrow_exception(failed);
    } catch (py::error_already_set& e) {
        if (e.matches(a.global("MethodNotImplementedError"))) {
            answer = error_reply(a, request_id, a.global("UnsupportedOperationError")());
        } else if (e.matches(a.global("HTTPException")) && py::object(e.value().attr("status_code")).equal(py::int_(413))) {
            answer = error_reply(a, request_id, failure(a, "InvalidRequestError", py::str("Payload too large")));
        } else if (rt::is_exception(e) && !e.matches(a.global("HTTPException"))) {
            // The failure's text may hold anything (a database's statement
            // and parameters, the task's contents): it goes to the log under
            // the request's id, and the client is answered in our own words.
            rt::Handling handling(e);
            a.global("logger").attr("error")(
                py::str("Unhandled exception in request {}: {}").format(request_id, e.value()),
                py::arg("exc_info") = true);
            unexpected = py::str(kInternalErrorText);
        } else {
            throw;
        }
    }
    if (unexpected) co_return error_reply(a, request_id, failure(a, "InternalError", unexpected));
    co_return answer;
}

// The SDK's streamed items, written with the request's own id.
rt::AsyncGen echoing_stream(Args a) {
    py::object items = rt::aiter(a[0]), request_id = a[1];
    std::exception_ptr ended;
    try {
        for (;;) {
            py::object item = co_await rt::anext(items);
            if (item.is(rt::exhausted())) break;
            py::object reply =
                item.attr("root").attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_none") = true);
            reply[py::str("id")] = request_id;
            py::dict data;
            data["data"] = a.global("json").attr("dumps")(reply, py::arg("separators") = py::make_tuple(",", ":"));
            co_yield data;
        }
    } catch (...) {
        ended = rt::caught();
    }
    co_await rt::aclose(items);
    if (ended) std::rethrow_exception(ended);
    co_return;
}

// _create_response(self, handler_result): the SDK's, but that the reply
// echoes an id its types cannot carry (_echoed_id, set by _handle_requests).
py::object create_response(Args& a) {
    py::object self = a[0], result = a[1];
    py::object request_id = a.global("_echoed_id").attr("get")();
    if (request_id.is_none()) return a.super_().attr("_create_response")(result);
    if (rt::isinstance(result, a.global("AsyncGenerator"))) {
        return a.global("EventSourceResponse")(a.global("_echoing_stream")(result, request_id));
    }
    py::object reply = rt::isinstance(result, a.global("JSONRPCErrorResponse")) ? result : result.attr("root");
    py::object written = reply.attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_none") = true);
    written[py::str("id")] = request_id;
    return json_reply(a, written);
}

// __init__(self, *args, **kwargs)
py::object init(Args& a) {
    py::tuple args = a[1];
    py::dict kwargs = a[2];
    a.super_().attr("__init__")(*args, **kwargs);
    a[0].attr("_request_classes") = method_table(a);
    return py::none();
}

}  // namespace

void define_application(rt::Scope& m) {
    rt::ClassBuilder c = m.cls("_A2AApplication", py::make_tuple(m.get("A2AStarletteApplication")), py::dict(),
                               "The A2A SDK's Starlette application answering as JSON-RPC 2.0 orders: parse errors,\n"
                               "invalid requests, unknown methods and invalid params each with their own code and\n"
                               "the request's id, and message parts checked against the card's input modes.");
    c.def("__init__", {Param("self"), rt::star("args"), rt::starstar("kwargs")}, init,
          "Create the application as the SDK's.", py::none());
    c.def("_handle_requests", {Param("self"), Param("request")}, handle_requests,
          "Answer one JSON-RPC request posted to the A2A endpoint.");
    c.def("_create_response", {Param("self"), Param("handler_result")}, create_response,
          "The response of a request handler's result, echoing the request's id.");
    c.finish();
    m.set("_echoed_id", rt::context_var("_echoed_id", py::none()));
    m.def("_echoing_stream", {Param("items"), Param("request_id")}, echoing_stream,
          "The streamed items of a request, written with the request's own id.");
}

}  // namespace vesk_agents::a2a::server::served_app
