// An example tool that fills a table with random sample values for the
// column names it is given and returns it twice: as a markdown table in the
// agent's text and as a CSV file artifact for the user. The markdown and CSV
// texts are built in C++ with the csv module's default dialect.
#include <string>

#include "example_tools.hpp"

namespace {

using rt::Args;
using rt::Param;
namespace ex = vesk_agents::examples::tools;

// random.choice picks by position, so reordering, adding or removing entries in these three arrays
// changes the values a seeded run produces.
const char* const kFirstNames[] = {"Alice", "Bob", "Charlie", "Diana", "Eve", "Frank", "Grace", "Henry"};
const char* const kCities[] = {"New York", "London", "Tokyo", "Paris", "Sydney", "Berlin", "Toronto", "Mumbai"};
const char* const kMailDomains[] = {"example.com", "sample.org", "demo.net", "test.io"};

// The length is deduced from the array, so the same helper takes the constants above and braced
// lists such as the default columns. Each call builds a new Python list, so a caller that changes
// one does not affect another.
template <std::size_t N>
py::list text_list(const char* const (&texts)[N]) {
    py::list out;
    for (const char* t : texts) out.append(py::str(t));
    return out;
}

// ---------------------------------------------------------------- text building

// Appends a str's UTF-8 form; lone surrogates (which JSON text may carry)
// pass through as Python's join would keep them.
void append_text(std::string& out, PyObject* s) {
    // The fast path copies the UTF-8 form by length, so embedded null characters survive. It fails
    // for a lone surrogate, and the error it sets must be cleared before the second attempt. With
    // "surrogatepass", U+D800 becomes the bytes ED A0 80.
    Py_ssize_t n = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(s, &n)) {
        out.append(utf8, static_cast<std::size_t>(n));
        return;
    }
    PyErr_Clear();
    py::object raw = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s, "utf-8", "surrogatepass"));
    if (!raw) throw py::error_already_set();
    out.append(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
}

// The counterpart of append_text: it must decode with the same "surrogatepass" handler, or text
// that was let in there would fail here.
py::str text_of(const std::string& s) {
    PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(r);
}

// The items of an iterable as a sequence (a list or tuple kept as it is).
py::object items_of(py::handle iterable, const char* message) {
    // The message is used only for the TypeError raised when the value is not iterable. A
    // generator is read out into a new list, which the returned object owns.
    PyObject* seq = PySequence_Fast(iterable.ptr(), message);
    if (!seq) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(seq);
}

// "| a | b |": the texts joined with " | " between bars, as " | ".join(...)
// would, with its error for an item that is not a str.
void append_row(std::string& out, py::handle cells) {
    // seq must outlive the loop, because items points into its storage and holds only borrowed
    // references.
    py::object seq = items_of(cells, "can only join an iterable");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    out += "| ";
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Numbers are refused, not converted, so rows must already hold text; generate_sample_data
        // makes every cell a str for this reason.
        if (!PyUnicode_Check(items[i])) {
            PyErr_Format(PyExc_TypeError, "sequence item %zd: expected str instance, %.80s found", i,
                         Py_TYPE(items[i])->tp_name);
            throw py::error_already_set();
        }
        // The separator goes before each cell but the first, so cells "a" and "b" give "| a | b |"
        // and a row with no cells gives "|  |".
        if (i) out += " | ";
        append_text(out, items[i]);
    }
    out += " |";
}

// Writes the header, a rule with one "---" per column, and then a line per data row, with no
// newline at the end. Columns ["A", "B"] and one row ["1", "2"] give "| A | B |", "| --- | --- |"
// and "| 1 | 2 |".
py::object create_markdown_table(Args& a) {
    py::object data = a[1], columns = a[2];
    // Empty data returns the placeholder before the columns are looked at, so the header is left
    // out as well.
    if (!rt::truthy(data)) return py::str("| No data |\n|---------|");
    std::string out;
    append_row(out, columns);
    out += "\n| ";
    Py_ssize_t count = py::len(columns);
    for (Py_ssize_t i = 0; i < count; ++i) out += i ? " | ---" : "---";
    out += " |";
    for (py::handle row : data) {
        out += '\n';
        append_row(out, row);
    }
    return text_of(out);
}

// One record of csv.writer's default dialect: fields separated by commas, a
// field quoted only when it holds a comma, a double quote or a line break
// (inner quotes doubled), None as an empty field, floats by repr, other
// values by str; a record of one empty field is written as "" so that it
// reads back as a field; records end with CRLF.
void append_record(std::string& out, py::handle row) {
    PyObject* seq = PySequence_Fast(row.ptr(), "");
    if (!seq) {
        // The TypeError from the C API is replaced by csv.Error, the type csv.writer raises for a
        // row that cannot be iterated. That is why the message passed above is empty: it is never
        // shown.
        PyErr_Clear();
        PyErr_Format(rt::import_from("csv", "Error").ptr(), "iterable expected, not %.200s", Py_TYPE(row.ptr())->tp_name);
        throw py::error_already_set();
    }
    // Takes ownership at once, so the sequence is released even if a cell's conversion throws. It
    // also keeps the items pointer valid throughout the loop.
    py::object held = py::reinterpret_steal<py::object>(seq);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq);
    PyObject** items = PySequence_Fast_ITEMS(seq);
    // One buffer serves all fields and is cleared at the start of each round; without the clear, a
    // None cell would repeat the text of the cell before it.
    std::string field;
    bool all_empty = true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        field.clear();
        PyObject* item = items[i];
        if (PyUnicode_Check(item)) {
            append_text(field, item);
        } else if (item != Py_None) {
            // Calls into Python that may fail, for instance in an object's own __str__, so null is
            // checked before the text is used.
            py::object form = py::reinterpret_steal<py::object>(PyFloat_Check(item) ? PyObject_Repr(item)
                                                                                      : PyObject_Str(item));
            if (!form) throw py::error_already_set();
            append_text(field, form.ptr());
        }
        if (i) out += ',';
        // The cells x, say "hi" and None come out as x,"say ""hi""", with nothing after the last
        // comma: the second field is quoted because it holds quotes, and None adds only its
        // separator.
        if (field.find_first_of(",\"\r\n") == std::string::npos) {
            out += field;
        } else {
            out += '"';
            for (char c : field) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        all_empty = all_empty && field.empty();
    }
    // Without this, a record of one empty field would be a blank line, the same as a record with
    // no fields at all.
    if (n == 1 && all_empty) out += "\"\"";
    out += "\r\n";
}

// The header record is written even when there is no data, unlike the markdown form, so an empty
// table still yields a CSV with its column names.
py::object create_csv_data(Args& a) {
    std::string out;
    append_record(out, a[2]);
    for (py::handle row : a[1]) append_record(out, row);
    return text_of(out);
}

// ---------------------------------------------------------------- sample data

py::object generate_sample_data(Args& a) {
    // Builds the table row by row and column by column, drawing from Python's shared generator as
    // it goes, so the values of a seeded run depend on the column order. Columns filled with
    // "ValueN" draw nothing.
    py::object rows = a[1], columns = a[2];
    py::object random = rt::import("random");
    py::object choice = random.attr("choice"), randint = random.attr("randint");
    py::list names = text_list(kFirstNames), cities = text_list(kCities), domains = text_list(kMailDomains);
    py::str name("name"), age("age"), city("city"), email("email"), score("score"), rating("rating");
    py::list data;
    // Accepts objects that support __index__ and raises OverflowError for a count that does not
    // fit. Since -1 is also a legal result, only PyErr_Occurred tells a failure from a count of
    // -1.
    Py_ssize_t count = PyNumber_AsSsize_t(rows.ptr(), PyExc_OverflowError);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    // A zero or negative count runs no rounds and returns an empty list.
    for (Py_ssize_t i = 0; i < count; ++i) {
        // Row numbers in the text start at 1, so the first row reads "user1@..." or "Value1".
        long long number = static_cast<long long>(i) + 1;
        py::list row;
        for (py::handle col : columns) {
            py::object lower = col.attr("lower")();
            py::object cell;
            // The tests look for substrings in the lower-cased header, and the first match wins,
            // so their order is part of the behaviour: "City Name" gets a first name, not a city,
            // because name is tested before city.
            if (rt::contains(lower, name)) {
                cell = choice(names);
            } else if (rt::contains(lower, age)) {
                // randint includes both ends, so ages run from 20 to 65. The number is turned into
                // text because append_row accepts only str cells.
                cell = py::str(randint(20, 65));
            } else if (rt::contains(lower, city)) {
                cell = choice(cities);
            } else if (rt::contains(lower, email)) {
                cell = py::str("user{}@{}").format(number, choice(domains));
            } else if (rt::contains(lower, score) || rt::contains(lower, rating)) {
                cell = py::str(randint(1, 100));
            } else {
                cell = py::str("Value" + std::to_string(number));
            }
            row.append(cell);
        }
        data.append(row);
    }
    return data;
}

// ---------------------------------------------------------------- the run

py::object table_run(Args& a) {
    py::object self = a[0], rows = a[1], columns = a[2], table_name = a[3];
    // Stands in for the None default of the signature and repeats the schema's default columns;
    // change the two together.
    if (columns.is_none()) columns = text_list({"Name", "Age", "City"});
    py::object sample = rt::call_method(self, rt::name("_generate_sample_data"), rows, columns);
    py::object markdown = rt::call_method(self, rt::name("_create_markdown_table"), sample, columns);
    py::object csv_text = rt::call_method(self, rt::name("_create_csv_data"), sample, columns);
    // The artifact carries bytes, not text, so the CSV is encoded here; its CRLF line ends go
    // through unchanged.
    py::object csv_bytes = csv_text.attr("encode")("utf-8");
    py::object joined = py::str(", ").attr("join")(columns);
    return a.global("create_artifact_response")(
        py::arg("result") = py::str("I have generated a {}-row table with columns: {}.\n\n{}").format(rows, joined, markdown),
        py::arg("artifact_data") = csv_bytes, py::arg("artifact_name") = py::str("{}.csv").format(table_name),
        py::arg("artifact_description") =
            py::str("Generated table with {} rows and {} columns").format(rows, py::len(columns)),
        py::arg("mime_type") = a.global("MimeType").attr("TEXT_CSV"));
}

// The asynchronous run builds the table on the loop's thread, as the
// synchronous one.
rt::Coro table_arun(Args a) { co_return rt::call_method(a[0], rt::name("_run"), a[1], a[2], a[3]); }

// MimeType and create_artifact_response must be bound under these names, because table_run looks
// them up as globals when it is called.
void body(rt::Scope& m) {
    m.set("csv", rt::import("csv"));
    m.set("io", rt::import("io"));
    m.from_import("typing", {"Any", "Dict"});
    m.from_import("langchain_core.tools", {"BaseTool"});
    m.from_import("pydantic", {"BaseModel", "Field"});
    m.from_import("vesk_agents.a2a.types", {"MimeType"});
    m.from_import("vesk_agents.utils.artifact_helpers", {"create_artifact_response"});

    py::handle int_t = rt::type(PyLong_Type);
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle list_t = rt::type(PyList_Type);
    py::object Any = m.get("Any");
    py::object Field = m.get("Field");
    py::object list_str = list_t[str_t];

    rt::ClassBuilder input = m.cls("TableGeneratorInput", py::make_tuple(m.get("BaseModel")), py::dict(),
                                   "Input schema for table generator tool.");
    // The limits of 1 to 100 belong to the input schema. The methods do not check them again, so a
    // direct call to _run may ask for any count.
    input.field("rows", int_t,
                ex::described(Field, py::int_(5), "Number of rows to generate", {{"ge", py::int_(1)}, {"le", py::int_(100)}}));
    input.field("columns", list_str,
                ex::described(Field, text_list({"Name", "Age", "City"}), "Column names for the table"));
    input.field("table_name", str_t, ex::described(Field, py::str("sample_data"), "Name for the generated table"));
    py::object schema = input.finish();

    py::object tool = ex::tool_class(m, "TableGeneratorTool", "Tool that generates sample tables as CSV artifacts.",
                                     "table_generator", "Generate sample data tables with specified columns and rows",
                                     schema)
                          .finish();
    py::object result_t = rt::type(PyDict_Type)[py::make_tuple(str_t, Any)];
    py::object table_t = list_t[list_str];
    // One parameter list serves both runs, and its order fixes the indexes in table_run: a[1] is
    // rows, a[2] columns and a[3] table_name. The columns default is None, so no list object is
    // shared between calls.
    rt::Params params = {Param("self"), Param("rows", 5).ann(int_t),
                         Param("columns", py::none()).ann(rt::import("typing").attr("Optional")[list_str]),
                         Param("table_name", "sample_data").ann(str_t)};
    ex::add_runs(tool, params, table_run, table_arun, "Generate the table and return it as markdown text and a CSV artifact.", result_t);
    // This name and the two below must match the strings table_run passes to rt::name, since the
    // steps are found by name at run time.
    rt::add_method(tool, "_generate_sample_data", {Param("self"), Param("rows").ann(int_t), Param("columns").ann(list_str)},
                   generate_sample_data, "Fill a table of the given size with sample values chosen by column name.",
                   table_t);
    rt::add_method(tool, "_create_markdown_table",
                   {Param("self"), Param("data").ann(table_t), Param("columns").ann(list_str)}, create_markdown_table,
                   "Render the table as markdown.", str_t);
    rt::add_method(tool, "_create_csv_data", {Param("self"), Param("data").ann(table_t), Param("columns").ann(list_str)},
                   create_csv_data, "Render the table as CSV text.", str_t);
    ex::finish_tool(tool);
}

}  // namespace

RT_MODULE("vesk_agents.examples.tools.table_generator_tool", body);
