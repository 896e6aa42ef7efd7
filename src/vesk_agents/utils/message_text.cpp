// The text of a chat message's content (see message_text.hpp).
#include "vesk_agents/utils/message_text.hpp"

namespace vesk::message_text {

py::object content_text(py::handle content) {
    // Content that is not a list goes back as the same object, None included; an empty list gives
    // an empty string.
    if (PyUnicode_Check(content.ptr()) || !PyList_Check(content.ptr())) {
        return py::reinterpret_borrow<py::object>(content);
    }
    py::list pieces;
    py::handle type_key = rt::name("type"), text_key = rt::name("text");
    for (py::handle block : py::reinterpret_borrow<py::list>(content)) {
        if (PyUnicode_Check(block.ptr())) {
            pieces.append(block);
            continue;
        }
        // Other kinds of block are skipped without an error.
        if (!PyDict_Check(block.ptr())) continue;
        PyObject* type = PyDict_GetItemWithError(block.ptr(), type_key.ptr());
        if (!type && PyErr_Occurred()) throw py::error_already_set();
        PyObject* text = PyDict_GetItemWithError(block.ptr(), text_key.ptr());
        if (!text && PyErr_Occurred()) throw py::error_already_set();
        // Text that is not a string is left out, since join would raise on it.
        if (!type || !text || !PyUnicode_Check(text)) continue;
        int is_text = PyObject_RichCompareBool(type, text_key.ptr(), Py_EQ);
        if (is_text < 0) throw py::error_already_set();
        // ["a", {"type": "text", "text": "b"}, {"type": "image"}] gives "ab", with no separator.
        if (is_text) pieces.append(py::handle(text));
    }
    return py::str("").attr(rt::name("join"))(pieces);
}

}  // namespace vesk::message_text
