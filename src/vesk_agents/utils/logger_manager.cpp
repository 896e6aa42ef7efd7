// The process-wide logging configuration: LoggerManager, which takes over the
// root logger once, and the two formatters it installs (JSON lines with
// coloured messages, and coloured text).
#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <string_view>

#include "runtime/runtime.hpp"
#include "vesk_agents/utils/json_writer.hpp"

namespace {

using rt::Args;
using rt::Param;

// ---------------------------------------------------------------- pure text work

// Attributes every LogRecord has; everything else on a record is an extra
// value the caller passed and is written as its own JSON member.
constexpr std::string_view kStandardAttributes[] = {
    "name", "msg", "args", "levelname", "levelno", "pathname", "filename",
    "module", "lineno", "funcName", "created", "msecs", "relativeCreated", "thread",
    "threadName", "processName", "process", "getMessage", "exc_info", "exc_text", "stack_info",
};
// Compares whole names with case, so "msg" is held back from the JSON while "msg2" or "Msg" would
// be written as an extra.
bool is_standard_attribute(std::string_view name) {
    for (std::string_view s : kStandardAttributes)
        if (s == name) return true;
    return false;
}

// The same rounding as datetime.fromtimestamp: the fraction scaled to
// microseconds, rounded half to even.
double round_half_even(double x) {
    // std::round takes ties away from zero, so a distance of exactly 0.5 marks a tie that has to
    // be redone on half the value: 2.5 first gives 3, then 2 * round(1.25) = 2, while 3.5 gives 4
    // and stays 4 through 2 * round(1.75).
    double rounded = std::round(x);
    if (std::fabs(x - rounded) == 0.5) rounded = 2.0 * std::round(x / 2.0);
    return rounded;
}

// datetime.fromtimestamp(t, timezone.utc).isoformat() for a finite float;
// false when the value is outside what datetime accepts (the caller then
// lets datetime raise its own error).
bool iso_utc(double t, std::string& out) {
    double whole;
    // modf cuts toward zero and gives both parts the sign of t, so a time before 1970 arrives here
    // with a negative fraction.
    double fraction = std::modf(t, &whole);
    fraction = round_half_even(fraction * 1e6);
    // Rounding can fill up the second: a fraction of 0.9999997 becomes 1000000 microseconds, which
    // would need seven digits, so it is carried into the whole seconds as 0.
    if (fraction >= 1e6) {
        fraction -= 1e6;
        whole += 1.0;
    } else if (fraction < 0) {
        // Borrows one second so that the microseconds are positive: -1.25 splits into -1 and
        // -250000, and becomes -2 seconds plus 750000.
        fraction += 1e6;
        whole -= 1.0;
    }
    // Must come before the cast, because converting a double that does not fit the integer type is
    // undefined. The negated form also turns NaN away, as both comparisons are false for it.
    if (!(whole > -1e15 && whole < 1e15)) return false;
    std::time_t seconds = static_cast<std::time_t>(whole);
    std::tm tm{};
    // gmtime_r fills the local tm, where gmtime would share one static buffer between threads that
    // log at the same time. It returns null when the year cannot be represented.
    if (!gmtime_r(&seconds, &tm)) return false;
    int year = tm.tm_year + 1900;
    // Years 1 to 9999 are the range of datetime, and they also keep the year within the four
    // digits written below.
    if (year < 1 || year > 9999) return false;
    long micro = static_cast<long>(fraction);
    // YYYY-MM-DDTHH:MM:SS[.ffffff]+00:00, written by hand: this runs for
    // every record.
    char buf[40];
    // The longest result has 32 characters: 19 for date and time, 7 for the fraction and 6 for the
    // offset. No terminator is written, since the length is passed to assign.
    char* p = buf;
    // Fills the field from its last digit backwards, which pads with zeros on the left: 7 with
    // width 2 becomes "07". The value must not be negative, as the remainder would then fall below
    // '0'.
    auto digits = [&p](long value, int width) {
        for (int i = width - 1; i >= 0; --i, value /= 10) p[i] = static_cast<char>('0' + value % 10);
        p += width;
    };
    digits(year, 4);
    *p++ = '-';
    digits(tm.tm_mon + 1, 2);
    *p++ = '-';
    digits(tm.tm_mday, 2);
    *p++ = 'T';
    digits(tm.tm_hour, 2);
    *p++ = ':';
    digits(tm.tm_min, 2);
    *p++ = ':';
    // A tm may hold 60 for a leap second, which datetime has no room for, so it is written as 59.
    digits(tm.tm_sec > 59 ? 59 : tm.tm_sec, 2);
    // isoformat leaves the fraction out when it is zero, so a whole second ends directly in the
    // offset.
    if (micro) {
        *p++ = '.';
        digits(micro, 6);
    }
    for (char c : std::string_view("+00:00")) *p++ = c;
    out.assign(buf, static_cast<std::size_t>(p - buf));
    return true;
}

// A fixed set, independent of the locale. It also takes negative char values, which UTF-8 bytes
// can be and which std::isspace does not accept.
bool is_regex_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Wraps the string value of every "message" member of a JSON text in the
// colour code and the reset code. Same matches as the regular expression
//   "message":\s*"((?:[^"\\]|\\.)*)"
// applied left to right without overlap; the whitespace after the colon
// becomes one blank.
std::string colour_messages(std::string_view json, std::string_view colour, std::string_view reset) {
    constexpr std::string_view key = "\"message\":";
    std::string out;
    // Room for four coloured messages; with more of them the string simply grows.
    out.reserve(json.size() + 4 * (colour.size() + reset.size()));
    const std::size_t n = json.size();
    // Marks the end of the input already written to out. Text between it and the next match is
    // copied unchanged, so out and copied have to advance together.
    std::size_t copied = 0;
    std::size_t pos = json.find(key);
    while (pos != std::string_view::npos) {
        std::size_t p = pos + key.size();
        while (p < n && is_regex_space(json[p])) ++p;
        bool matched = false;
        // On a match, p stays on the opening quote and end lands on the closing one, so the value
        // lies strictly between them.
        std::size_t end = p;
        if (p < n && json[p] == '"') {
            std::size_t q = p + 1;
            while (q < n) {
                char c = json[q];
                if (c == '"') {
                    matched = true;
                    break;
                }
                if (c == '\\') {
                    // "\\." : a backslash and any character but a line break.
                    if (q + 1 >= n || json[q + 1] == '\n') break;
                    // Skipping both characters keeps an escaped quote from ending the value: in
                    // "a\"b" the scan runs on to the last quote. Stepping by one would cut the
                    // value after the backslash.
                    q += 2;
                } else {
                    // Bytes of multi-byte UTF-8 characters pass here one by one; none of them can
                    // equal a quote or a backslash.
                    ++q;
                }
            }
            end = q;
        }
        if (!matched) {
            // A key whose value is no string, such as "message": 5, is passed over. Nothing is
            // appended and copied stays put, so the skipped text goes out with the next match or
            // with the final append.
            pos = json.find(key, pos + 1);
            continue;
        }
        // With colour C and reset R, {"message": "hi"} becomes {"message": "ChiR"}. The search
        // does not look at nesting, so the message inside the "error" object is coloured as well.
        out.append(json.substr(copied, pos - copied));
        out.append("\"message\": \"");
        out.append(colour);
        out.append(json.substr(p + 1, end - (p + 1)));
        out.append(reset);
        out.push_back('"');
        copied = end + 1;
        // Searching on from behind the closing quote keeps matches from overlapping and leaves the
        // value just written out of the search.
        pos = json.find(key, copied);
    }
    out.append(json.substr(copied));
    return out;
}

// ---------------------------------------------------------------- StandardizedFormatter

void set_item(py::dict& d, py::handle key, py::handle value) {
    // Setting a key that is already there replaces its value and keeps its position, which the
    // merging of extra values relies on.
    if (PyDict_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object iso_timestamp(Args& a, py::handle created) {
    std::string text;
    // Limited to exact floats, which is what logging stores in created. A float subclass takes the
    // datetime route below, where its own behaviour counts.
    if (PyFloat_CheckExact(created.ptr())) {
        double t = PyFloat_AS_DOUBLE(created.ptr());
        if (std::isfinite(t) && iso_utc(t, text)) return py::str(text);
    }
    // Anything else (an int, a value out of range) goes through datetime
    // itself, with its own results and errors.
    return a.global("datetime").attr("fromtimestamp")(created, py::arg("tz") = a.global("timezone").attr("utc"))
        .attr("isoformat")();
}

// LOG_COLORS.get(levelno, Fore.WHITE)
py::object level_colour(Args& a, py::handle levelno) {
    py::object colours = a.global("LOG_COLORS");
    // The direct lookup is used for a plain dict alone; a subclass or another mapping may define
    // its own get, so it is asked through that method.
    if (PyDict_CheckExact(colours.ptr())) {
        // The result is a borrowed reference, and null means either a missing key or a failed hash
        // or comparison. The error indicator tells the two apart, so it is checked before falling
        // back to white.
        PyObject* colour = PyDict_GetItemWithError(colours.ptr(), levelno.ptr());
        if (colour) return py::reinterpret_borrow<py::object>(colour);
        if (PyErr_Occurred()) throw py::error_already_set();
        return a.global("Fore").attr(rt::name("WHITE"));
    }
    return colours.attr(rt::name("get"))(levelno, a.global("Fore").attr(rt::name("WHITE")));
}

py::object standardized_format(Args& a) {
    py::handle self = a[0];
    py::handle record = a[1];

    py::dict entry;
    set_item(entry, rt::name("level"), record.attr(rt::name("levelname")));
    set_item(entry, rt::name("timestamp"), iso_timestamp(a, record.attr(rt::name("created"))));
    py::object message = py::str(record.attr(rt::name("getMessage"))());
    // A limit below zero is clamped to 0, so the substring call gets a valid end.
    py::ssize_t limit = static_cast<py::ssize_t>(rt::clamped(a.global("MAX_MESSAGE_LENGTH"), 0, PY_SSIZE_T_MAX));
    // Length is counted in characters, not bytes. A message of exactly the limit stays whole; one
    // character more cuts it to the limit and adds the marker, so the result is longer than the
    // limit by the marker.
    if (PyUnicode_GET_LENGTH(message.ptr()) > limit) {
        PyObject* head = PyUnicode_Substring(message.ptr(), 0, limit);
        if (!head) throw py::error_already_set();
        message = py::reinterpret_steal<py::object>(head) + a.global("TRUNCATED_MESSAGE");
    }
    set_item(entry, rt::name("message"), message);

    py::object levelno = record.attr(rt::name("levelno"));
    // 40 is logging.ERROR, so CRITICAL (50) and a custom level 45 also get error details, while 35
    // does not. The comparison is Python's own and can raise, hence the check for a negative
    // result.
    int is_error = PyObject_RichCompareBool(levelno.ptr(), py::int_(40).ptr(), Py_GE);
    if (is_error < 0) throw py::error_already_set();
    if (is_error) {
        // Looked up on self, so a subclass may replace the extraction. An "error" attribute on a
        // record below level 40 still reaches the output, through the extras.
        py::object error = self.attr(rt::name("_extract_error_info"))(record);
        if (rt::truthy(error)) set_item(entry, rt::name("error"), error);
    }

    // Extra values in the order the record holds them; a name already in
    // the entry ("message", "error", ...) keeps its place and takes the value.
    auto copy_extra = [&entry](py::handle k, py::handle v) {
        // Names are compared as text, so a key that is not a string cannot be a standard attribute
        // and goes straight into the entry.
        if (PyUnicode_Check(k.ptr())) {
            py::object keep;
            if (is_standard_attribute(vesk::json::utf8_of(k, keep))) return;
        }
        set_item(entry, k, v);
    };
    py::object attributes = record.attr(rt::name("__dict__"));
    if (PyDict_Check(attributes.ptr())) {
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t i = 0;
        // PyDict_Next hands out borrowed references and requires that the dict is not resized
        // during the walk. copy_extra writes to entry, a different dict, and k and v hold
        // references of their own meanwhile.
        while (PyDict_Next(attributes.ptr(), &i, &key, &value)) {
            py::object k = py::reinterpret_borrow<py::object>(key);
            py::object v = py::reinterpret_borrow<py::object>(value);
            copy_extra(k, v);
        }
    } else {
        for (py::handle item : attributes.attr(rt::name("items"))()) copy_extra(item[py::int_(0)], item[py::int_(1)]);
    }

    vesk::json::Options options;
    options.ensure_ascii = false;
    // With str as the fallback, an extra value that JSON has no form for, such as a datetime, is
    // meant to appear as its text instead of failing the log call.
    options.default_fn = py::reinterpret_borrow<py::object>(rt::type(PyUnicode_Type));
    std::string json;
    // A starting size only: it counts characters, and extras or multi-byte text can need more.
    json.reserve(256 + static_cast<std::size_t>(PyUnicode_GET_LENGTH(message.ptr())));
    vesk::json::append_value(json, entry, options);

    py::object colour = py::str(level_colour(a, levelno));
    py::object reset = py::str(a.global("Style").attr(rt::name("RESET_ALL")));
    py::object keep_colour, keep_reset;
    return vesk::json::to_str(colour_messages(json, vesk::json::utf8_of(colour, keep_colour),
                                              vesk::json::utf8_of(reset, keep_reset)));
}

// Registered as a static method, so the record is argument 0. An "error" dict supplied by the
// caller is returned as it is and takes precedence over exc_info; with neither, the result is None
// and the entry gets no error from here.
py::object extract_error_info(Args& a) {
    py::handle record = a[0];
    py::object error = rt::attr_or_none(record, "error");
    if (PyDict_Check(error.ptr())) return error;
    py::object exc_info = record.attr(rt::name("exc_info"));
    if (!rt::truthy(exc_info)) return py::none();
    // exc_type, exc_value, exc_tb = record.exc_info
    py::object parts = py::reinterpret_steal<py::object>(PySequence_Tuple(exc_info.ptr()));
    if (!parts) throw py::error_already_set();
    Py_ssize_t count = PyTuple_GET_SIZE(parts.ptr());
    if (count != 3) {
        if (count > 3) rt::raise(PyExc_ValueError, "too many values to unpack (expected 3)");
        rt::raise(PyExc_ValueError, "not enough values to unpack (expected 3, got " + std::to_string(count) + ")");
    }
    py::object exc_type = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), 0));
    py::object exc_value = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), 1));
    py::object exc_tb = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(parts.ptr(), 2));
    // Logging with exc_info=True outside an except block gives (None, None, None). That tuple is
    // truthy and passes the test above, but holds no exception to describe.
    if (exc_value.is_none()) return py::none();
    py::dict info;
    info["message"] = py::str(exc_value);
    info["code"] = py::str("EXCEPTION");
    py::object lines = a.global("traceback").attr("format_exception")(exc_type, exc_value, exc_tb);
    // format_exception returns pieces that carry their own line breaks, so they are joined with
    // nothing in between.
    info["stacktrace"] = py::str("").attr("join")(lines);
    return info;
}

// ---------------------------------------------------------------- ColoredFormatter

py::object colored_format(Args& a) {
    py::handle record = a[1];
    py::object colour = py::str(level_colour(a, record.attr(rt::name("levelno"))));
    // The colour goes on a copy: the record itself stays as the caller made
    // it, so other handlers (or a second pass) do not see doubled codes.
    py::object copy = a.global("copy").attr("copy")(record);
    py::object reset = py::str(a.global("Style").attr(rt::name("RESET_ALL")));
    // The colour wraps the unmerged template: "%s done" becomes colour, "%s done", reset, and the
    // base class merges the args afterwards. The codes must hold no percent sign, or that merge
    // would fail.
    copy.attr(rt::name("msg")) = colour + py::str(record.attr(rt::name("msg"))) + reset;
    // The base format stores message, asctime and exc_text on the record it is given, so these
    // land on the copy too.
    return a.super_().attr(rt::name("format"))(copy);
}

// ---------------------------------------------------------------- LoggerManager

py::object manager_new(Args& a) {
    // Holds the class lock over both the test and the creation, so two threads making their first
    // call at once cannot set up the root logger twice. The lock is a plain threading.Lock and not
    // reentrant: nothing reached from _initialize_root_logger may construct a LoggerManager, or
    // the thread would wait for itself.
    py::object cls = a[0];
    py::object lock = cls.attr("_lock");
    lock.attr("acquire")();
    try {
        if (cls.attr("_instance").is_none()) {
            cls.attr("_instance") = a.super_().attr("__new__")(cls);
            cls.attr("_initialize_root_logger")();
        }
    } catch (...) {
        rt::pass_forced_unwind();
        lock.attr("release")();
        // Releasing before the rethrow keeps a failed first construction from blocking later
        // callers on the lock.
        throw;
    }
    lock.attr("release")();
    return cls.attr("_instance");
}

py::object initialize_root_logger(Args& a) {
    py::object cls = a[0];
    py::object logging = a.global("logging");
    py::object root = logging.attr("getLogger")();
    // State is kept on the class; the instance methods read it through self, which falls back to
    // class attributes.
    cls.attr("_root_logger") = root;
    // Handlers of an earlier configuration are dropped, not closed. The loop
    // walks a copy: removeHandler shrinks root.handlers itself (py::list of a
    // list is that same list).
    py::object earlier = py::reinterpret_steal<py::object>(PySequence_List(root.attr("handlers").ptr()));
    if (!earlier) throw py::error_already_set();
    for (py::handle h : earlier) root.attr("removeHandler")(h);
    py::object formatter = a.global("StandardizedFormatter")();
    // Kept for add_handler, which gives this same formatter to handlers that join later.
    cls.attr("_formatter") = formatter;
    // Without an argument, StreamHandler writes to sys.stderr.
    py::object handler = logging.attr("StreamHandler")();
    handler.attr("setFormatter")(formatter);
    py::list handlers;
    handlers.append(handler);
    // The handlers managed here. One attached to the root logger directly is not in this list, so
    // a later change of format does not reach it.
    cls.attr("_handlers") = handlers;
    root.attr("addHandler")(handler);
    root.attr("setLevel")(logging.attr("INFO"));
    root.attr("propagate") = py::bool_(false);
    return py::none();
}

py::object get_logger(Args& a) {
    py::handle self = a[0];
    py::object name = a[1];
    // Runs on each call, ahead of the lookup, and passes the name on even when it is None.
    self.attr("_init_zuvo_logger")(py::arg("logger_name") = name);
    py::object root = self.attr("_root_logger");
    // The root logger adds no prefix to its children, so getChild("a.b") gives the logger "a.b".
    // An empty name counts as no name and yields the root logger.
    if (rt::truthy(name)) return root.attr("getChild")(name);
    return root;
}

py::object init_zuvo_logger(Args& a) {
    py::handle self = a[0];
    try {
        if (rt::truthy(a.global("ZUVO_CORE_AVAILABLE"))) {
            a.global("init_regex_pii_logging_handler")(py::arg("logger_name") = a[1],
                                                       py::arg("pii_regex_process_enabled") = true);
        } else {
            // Missing support is reported as a log record, not raised, so get_logger still returns
            // its logger.
            self.attr("_root_logger").attr("error")("Zuvo_core is not available");
        }
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        // A failed setup is logged with its reason and then dropped, because a caller asking for a
        // logger should get one. Exceptions outside Exception, such as KeyboardInterrupt, have
        // been passed on above.
        self.attr("_root_logger").attr("error")(py::str("Failed to initialize Regex PII logging handler: ") +
                                                py::str(e.value()));
    }
    return py::none();
}

// Gives every managed handler the formatter that is now current.
void install_formatter(py::handle self, py::object formatter) {
    // Written to the class, next to the state set at initialisation, and before the loop, so a
    // handler added later picks up the new formatter.
    py::type::handle_of(self).attr("_formatter") = formatter;
    for (py::handle h : self.attr("_handlers")) h.attr("setFormatter")(formatter);
}

bool equals(py::handle value, const char* text) {
    // Python equality, so a string subclass or a string enum member with the same text matches
    // too. An error raised by the comparison is passed on.
    int r = PyObject_RichCompareBool(value.ptr(), py::str(text).ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object set_level(Args& a) {
    // Sets the threshold of the root logger alone. Loggers without a level of their own inherit
    // it, and the levels of the handlers stay as they are.
    a[0].attr("_root_logger").attr("setLevel")(a[1]);
    return py::none();
}

py::object set_output_format(Args& a) {
    py::handle self = a[0];
    py::object output_format = a[1];
    bool standardized = equals(output_format, "standardized");
    // The check comes before any change, so a wrong value leaves both mode and formatter as they
    // were.
    if (!standardized && !equals(output_format, "traditional"))
        rt::raise(PyExc_ValueError, "output_format must be either 'standardized' or 'traditional'");
    py::type::handle_of(self).attr("_output_format") = output_format;
    // Starts from the default formats each time: choosing 'traditional' again discards formats set
    // through set_log_format or set_date_format.
    py::object formatter = standardized
                               ? a.global("StandardizedFormatter")()
                               : a.global("ColoredFormatter")(a.global("DEFAULT_LOG_FORMAT"), a.global("DEFAULT_DATE_FORMAT"));
    install_formatter(self, formatter);
    return py::none();
}

py::object set_log_format(Args& a) {
    py::handle self = a[0];
    if (!equals(self.attr("_output_format"), "traditional"))
        rt::raise(PyExc_ValueError,
                  "set_log_format is only available in traditional mode. Use set_output_format('traditional') first.");
    // Takes the date format from the current formatter, so an earlier set_date_format survives.
    // The mode check above makes sure that this formatter is the coloured one and not the JSON
    // one.
    install_formatter(self, a.global("ColoredFormatter")(a[1], self.attr("_formatter").attr("datefmt")));
    return py::none();
}

py::object set_date_format(Args& a) {
    py::handle self = a[0];
    if (!equals(self.attr("_output_format"), "traditional"))
        rt::raise(PyExc_ValueError,
                  "set_date_format is only available in traditional mode. Use set_output_format('traditional') first.");
    // The counterpart of set_log_format: the record format is carried over and the date format
    // replaced, so the two can be called in either order.
    install_formatter(self, a.global("ColoredFormatter")(self.attr("_formatter").attr("_fmt"), a[1]));
    return py::none();
}

py::object add_handler(Args& a) {
    py::handle self = a[0];
    py::object handler = a[1];
    // The formatter is set before the handler is attached, so no record can leave through it in
    // another format. Joining _handlers is what lets later format changes reach it.
    handler.attr("setFormatter")(self.attr("_formatter"));
    self.attr("_root_logger").attr("addHandler")(handler);
    self.attr("_handlers").attr("append")(handler);
    return py::none();
}

// ---------------------------------------------------------------- module body

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Process-wide logging configuration: the logger manager and its JSON and coloured-text "
                             "formatters."));
    py::object logging = rt::import("logging");
    m.set("copy", rt::import("copy"));
    m.set("logging", logging);
    m.set("threading", rt::import("threading"));
    m.set("traceback", rt::import("traceback"));
    m.from_import("datetime", {"datetime", "timezone"});
    m.from_import("colorama", {"Fore", "Style"});
    py::object fore = m.get("Fore");
    py::object style = m.get("Style");

    // The PII handler of zuvo_core, when that package is installed; decided
    // once, here. Errors other than a missing package fail the import.
    try {
        m.from_import("zuvo_core.logger.regex_pii_logger_handler", {"init_regex_pii_logging_handler"});
        m.set("ZUVO_CORE_AVAILABLE", py::bool_(true));
    } catch (py::error_already_set& e) {
        // ImportError includes ModuleNotFoundError, so an absent package sets the flag to false,
        // which _init_zuvo_logger tests before it calls the handler function.
        if (!e.matches(PyExc_ImportError)) throw;
        m.set("ZUVO_CORE_AVAILABLE", py::bool_(false));
    }

    py::object reset = style.attr(rt::name("RESET_ALL"));
    // The reset stands before the message, so the grey covers the bracketed prefix and the level
    // colour added by ColoredFormatter applies to the message.
    m.set("DEFAULT_LOG_FORMAT", py::str(fore.attr("LIGHTBLACK_EX")) +
                                    py::str("[%(asctime)s.%(msecs)03d %(name)s %(levelname)s]") + py::str(reset) +
                                    py::str(" %(message)s"));
    m.set("DEFAULT_DATE_FORMAT", py::str("%d/%m/%Y %H:%M:%S"));
    py::dict colours;
    // DEBUG gets the reset code, which leaves its messages in the terminal's default colour.
    colours[logging.attr("DEBUG")] = reset;
    colours[logging.attr("INFO")] = fore.attr("GREEN");
    colours[logging.attr("WARNING")] = fore.attr("YELLOW");
    colours[logging.attr("ERROR")] = fore.attr("RED");
    colours[logging.attr("CRITICAL")] = fore.attr("MAGENTA");
    m.set("LOG_COLORS", colours);
    py::ssize_t longest = 0;
    for (auto item : colours) longest = std::max(longest, static_cast<py::ssize_t>(py::len(item.second)));
    m.set("MAX_LOG_COLORS_LENGTH", py::int_(longest));
    py::str truncated("... [TRUNCATED]");
    m.set("TRUNCATED_MESSAGE", truncated);
    // Leaves room for what is added around a cut message, so message, marker and codes together
    // stay within 500000 characters. With colour codes of at most 5 characters, a marker of 15 and
    // a reset of 4, the limit is 499976.
    m.set("MAX_MESSAGE_LENGTH", py::int_(500000 - longest - py::len(truncated) - py::len(reset)));

    py::object formatter_base = logging.attr("Formatter");
    py::object record_type = logging.attr("LogRecord");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::object typing = rt::import("typing");

    rt::ClassBuilder sf = m.cls("StandardizedFormatter", py::make_tuple(formatter_base), py::dict(),
                                "Custom formatter that outputs logs in standardized JSON format with colors.");
    sf.def("format", {Param("self"), Param("record").ann(record_type)}, standardized_format,
           "Format the log record in standardized JSON format with colors.", str_t);
    py::object dict_str_str = rt::type(PyDict_Type)[py::make_tuple(str_t, str_t)];
    sf.static_method("_extract_error_info", {Param("record").ann(record_type)}, extract_error_info,
                     "Extract error information from the log record.", typing.attr("Optional")[dict_str_str]);
    sf.finish();

    rt::ClassBuilder cf = m.cls("ColoredFormatter", py::make_tuple(formatter_base), py::dict(),
                                "Custom formatter to add colors based on log level.");
    cf.def("format", {Param("self"), Param("record").ann(record_type)}, colored_format,
           "Format the log record with colors based on log level.", str_t);
    cf.finish();

    py::object optional_str = typing.attr("Optional")[str_t];
    py::object logger_type = logging.attr("Logger");
    py::object none_t = py::none();
    rt::ClassBuilder lm = m.cls("LoggerManager", py::tuple(), py::dict(),
                                "Owns the process's logging configuration: a single instance that takes over the "
                                "root logger and hands out module loggers.");
    // These stay None until the first construction fills them in, so the methods depend on an
    // instance having been made.
    lm.set("_instance", py::none());
    lm.set("_root_logger", py::none());
    lm.set("_handlers", py::none());
    lm.set("_formatter", py::none());
    // Has to agree with the formatter that _initialize_root_logger installs, since set_log_format
    // and set_date_format decide by this value.
    lm.set("_output_format", py::str("standardized"));
    lm.set("_lock", rt::import("threading").attr("Lock")());
    // The class defines no __init__, so calling LoggerManager() again returns the instance with
    // its settings untouched.
    lm.static_method("__new__", {Param("cls")}, manager_new, "Return the single instance, creating it on first use.");
    lm.class_method("_initialize_root_logger", {Param("cls")}, initialize_root_logger,
                    "Replace the root logger's handlers with one standard-error handler at level INFO.", none_t);
    lm.def("get_logger", {Param("self"), Param("name", py::none()).ann(optional_str)}, get_logger,
           "Return the logger of that name (the root logger for no name), with the PII handler requested for it.",
           logger_type);
    lm.def("_init_zuvo_logger", {Param("self"), Param("logger_name", py::none()).ann(optional_str)}, init_zuvo_logger,
           "Initialize the ZUVO Logger.", none_t);
    lm.def("set_level", {Param("self"), Param("level").ann(rt::type(PyLong_Type))}, set_level,
           "Set the root logger's level.", none_t);
    lm.def("set_output_format", {Param("self"), Param("output_format").ann(str_t)}, set_output_format,
           "Switch every managed handler to 'standardized' (JSON) or 'traditional' (coloured text) output.", none_t);
    lm.def("set_log_format", {Param("self"), Param("log_format").ann(str_t)}, set_log_format,
           "Set the record format of the traditional output.", none_t);
    lm.def("set_date_format", {Param("self"), Param("date_format").ann(str_t)}, set_date_format,
           "Set the date format of the traditional output.", none_t);
    lm.def("add_handler", {Param("self"), Param("handler").ann(logging.attr("Handler"))}, add_handler,
           "Attach a handler to the root logger; it receives the current formatter and every later one.", none_t);
    lm.finish();
}

}  // namespace

RT_MODULE("vesk_agents.utils.logger_manager", body);
