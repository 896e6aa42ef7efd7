// References: ordered lists of Chunk records that tools put forward in
// support of an answer. The graph state accumulates them (no
// de-duplication), readers validate them (first reference of each content),
// the A2A server serialises them into metadata, and delegation lifts them
// out of a sub-agent's run result.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Gives the text of the value's type, such as "<class 'int'>", so the log shows what kind of value
// was skipped but not its content.
py::str type_text(py::handle value) { return py::str(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()))); }

// The Chunk items of a list, in order; a value that is not a list counts as
// an empty one.
py::list chunks_of(py::handle value, py::handle chunk_type) {
    py::list chunks;
    // A tuple or None ends here with an empty result, while an instance of a list subclass goes
    // on. The returned list is a new one, so callers can hand it out without exposing the input
    // list.
    if (!PyList_Check(value.ptr())) return chunks;
    for (py::handle item : value) {
        if (rt::isinstance(item, chunk_type)) chunks.append(item);
    }
    return chunks;
}

// Both sides are filtered before anything is joined: [c1, "x"] and [c2] give [c1, c2]. When one
// side has no chunks, the filtered copy of the other is returned, so the result is a list even if
// both inputs were None.
py::object add_references_chunks(Args& a) {
    py::object chunk_type = a.global("Chunk");
    py::list left = chunks_of(a[0], chunk_type);
    py::list right = chunks_of(a[1], chunk_type);
    if (PyList_GET_SIZE(left.ptr()) == 0) return right;
    if (PyList_GET_SIZE(right.ptr()) == 0) return left;
    // Concatenation builds a third list and leaves both operands alone; a null result means the
    // Python error is already set.
    PyObject* both = PySequence_Concat(left.ptr(), right.ptr());
    if (!both) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(both);
}

// Each item passes three gates in turn: its type, its content and metadata, and whether its
// content was seen. Contents "a", "b", "a" leave the first two items. The items themselves are
// neither copied nor changed.
py::object validate_references(Args& a) {
    py::object references = a[0];
    py::object logger = a.global("logger");
    // None and an empty list both end here, so the loop below never has to iterate over None.
    if (!rt::truthy(references)) {
        logger.attr(rt::name("debug"))(py::str("No references to deduplicate"));
        return py::list();
    }
    py::object chunk_type = a.global("Chunk");
    py::object mapping_type = a.global("Mapping");
    py::list result;
    py::set seen;
    for (py::handle item : references) {
        if (!rt::isinstance(item, chunk_type)) {
            logger.attr(rt::name("debug"))(py::str("Skipping non-Chunk reference: ") + type_text(item));
            continue;
        }
        py::object content = item.attr(rt::name("content"));
        py::object metadata = item.attr(rt::name("metadata"));
        // This test must come before the lookup in seen, because hashing a content such as a list
        // would raise and abort the whole call. Text and bytes never compare equal, so "a" and
        // b"a" are both kept.
        bool text_or_bytes = PyUnicode_Check(content.ptr()) || PyBytes_Check(content.ptr());
        if (!text_or_bytes || !rt::isinstance(metadata, mapping_type)) {
            py::object text = py::str("Skipping reference with invalid content/metadata: ") + type_text(content) +
                              py::str(", ") + type_text(metadata);
            logger.attr(rt::name("debug"))(text);
            continue;
        }
        // Identity is the content alone; the first reference of each wins.
        if (seen.contains(content)) continue;
        seen.add(content);
        result.append(item);
    }
    return result;
}

// Nothing is filtered, so the output has as many entries as the input, in the same order.
py::object serialize_references_for_metadata(Args& a) {
    py::list serialized;
    for (py::handle item : a[0]) {
        // model_dump is tried first because a pydantic model also has a __dict__, which would
        // leave nested models unconverted. The "python" mode keeps values as Python objects, not
        // JSON types.
        if (py::hasattr(item, "model_dump")) {
            serialized.append(item.attr(rt::name("model_dump"))(py::arg("mode") = "python"));
        } else if (py::hasattr(item, "__dict__")) {
            // For an ordinary instance this is its live attribute dict, not a copy, so a change
            // made to the entry shows up in the item.
            serialized.append(item.attr(rt::name("__dict__")));
        } else {
            // Values without attributes of their own end up here: the int 5 becomes "5".
            serialized.append(py::str(item));
        }
    }
    return serialized;
}

// Follows result["full_final_state"]["references"] and gives None as soon as a step is missing or
// has the wrong type, so a caller needs to test for None only.
py::object extract_references_from_agent_response(Args& a) {
    py::object result = a[0];
    py::object mapping_type = a.global("Mapping");
    if (!rt::isinstance(result, mapping_type)) return py::none();
    // The empty default lets a missing state pass the mapping test; the lookup of "references"
    // then finds nothing and the list test returns None.
    py::object state = result.attr(rt::name("get"))(py::str("full_final_state"), py::dict());
    if (!rt::isinstance(state, mapping_type)) return py::none();
    py::object references = state.attr(rt::name("get"))(py::str("references"));
    if (!PyList_Check(references.ptr()) || PyList_GET_SIZE(references.ptr()) == 0) return py::none();
    py::object validated;
    try {
        validated = a.global("validate_references")(references);
    } catch (py::error_already_set& e) {
        // An error that rt::is_exception does not accept travels on to the caller. The others cost
        // only the references: they are logged as a warning and the result is None.
        if (!rt::is_exception(e)) throw;
        rt::Handling handling(e);
        a.global("logger").attr(rt::name("warning"))(
            py::str("ExtractRefFromAgentResponse: Error validating references: ") + py::str(e.value()));
        return py::none();
    }
    // A list whose items were all skipped comes back empty and is reported as None, so the caller
    // never receives an empty list.
    if (!rt::truthy(validated)) return py::none();
    return validated;
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::object builtins = rt::import("builtins");
    py::object any = typing.attr("Any");
    m.set("logging", rt::import("logging"));
    m.set("Any", any);
    m.from_import("collections.abc", {"Mapping"});
    m.from_import("vesk_core.schema", {"Chunk"});
    // Fetched here for the annotations below. The functions look up "Chunk" in the module again at
    // call time.
    py::object chunk = m.get("Chunk");
    // A standard named logger: its records reach the root logger's handler.
    m.set("logger", rt::get_logger(m.module_name()));

    py::object list_type = builtins.attr("list");
    py::object chunks = list_type[chunk];
    py::object anything = list_type[any];
    m.def("add_references_chunks", {Param("left").ann(chunks), Param("right").ann(chunks)}, add_references_chunks,
          "Accumulate reference chunks in the graph state.\n\n"
          "Each side counts only when it is a list, and only its Chunk items are kept; nothing is\n"
          "de-duplicated here.",
          chunks);
    m.def("validate_references", {Param("references").ann(anything)}, validate_references,
          "Keep the valid Chunk references, the first one of each content, in their order.", chunks);
    m.def("serialize_references_for_metadata", {Param("references").ann(anything)},
          serialize_references_for_metadata, "Serialize references for A2A metadata, one entry per item.",
          list_type[any]);
    m.def("extract_references_from_agent_response", {Param("result").ann(any)},
          extract_references_from_agent_response,
          "Extract the validated references of an agent's run result, or None when there are none.",
          typing.attr("Optional")[chunks]);
}

}  // namespace

RT_MODULE("vesk_agents.utils.reference_helper", body);
