// The key/value storage contract of tool outputs and the error that providers
// raise.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// The abstract bodies are only reached through super() from a subclass.
py::object not_implemented(Args&) { rt::raise(PyExc_NotImplementedError); }

// Providers without direct-access URLs keep this default.
py::object get_presigned_url(Args& a) {
    // Answers with a warning and None instead of an exception, so a caller must be ready for None
    // from any provider that does not override this.
    a.global("logger").attr("warning")(py::str("This class get_presigned_url not implemented for this storage provider"));
    return py::none();
}

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::handle int_t = rt::type(PyLong_Type);
    py::object any_t = typing.attr("Any");

    m.from_import("abc", {"ABC"});
    // get_presigned_url looks this logger up as a module global when it is called, so the name
    // must stay "logger".
    m.set("logger", rt::import("vesk_agents.utils.logger_manager")
                        .attr("LoggerManager")()
                        .attr("get_logger")(py::str(m.module_name())));

    // Derives straight from Exception and not from KeyError, so a caller can handle a missing key
    // and a failed storage operation in separate except clauses.
    m.cls("StorageError", py::make_tuple(py::handle(PyExc_Exception)), py::dict(),
          "Base exception for storage operations.")
        .finish();

    // With ABC as its base, a subclass can be instantiated only after it defines all six abstract
    // methods below, even those it cannot support. A method added here as abstract therefore
    // breaks every provider that lacks it.
    rt::ClassBuilder c = m.cls("BaseStorageProvider", py::make_tuple(m.get("ABC")), py::dict(),
                               "Key/value storage of tool outputs: string keys, values of any kind.");
    c.abstract_method("store", {Param("self"), Param("key").ann(str_t), Param("data").ann(any_t)}, not_implemented,
                      "Store serialisable data under a unique key; StorageError when the storage operation fails.",
                      py::none());
    c.abstract_method("retrieve", {Param("self"), Param("key").ann(str_t)}, not_implemented,
                      "Return the data stored under the key; KeyError when the key is not found, StorageError "
                      "when retrieval fails.",
                      any_t);
    c.abstract_method("exists", {Param("self"), Param("key").ann(str_t)}, not_implemented,
                      "Return True if the key exists.", bool_t);
    c.abstract_method("delete", {Param("self"), Param("key").ann(str_t)}, not_implemented,
                      "Delete the data under the key; no error when the key does not exist.", py::none());
    // The default prefix is empty, and every string begins with the empty string, so a call
    // without a prefix asks for all keys.
    c.abstract_method("list_keys", {Param("self"), Param("prefix", "").ann(str_t)}, not_implemented,
                      "Return all keys, or the keys that begin with the prefix.", typing.attr("List")[str_t]);
    c.abstract_method("clear", {Param("self")}, not_implemented,
                      "Remove all stored data. This cannot be undone.", py::none());
    // Defined with def and not as abstract, so a provider may leave it out: the in-memory provider
    // does and inherits the warning and None.
    c.def("get_presigned_url", {Param("self"), Param("key").ann(str_t), Param("expires_hours", 24).ann(int_t)},
          get_presigned_url,
          "Return a URL giving direct access to the stored data, or None when the provider does not support it.",
          typing.attr("Optional")[str_t]);
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.storage.providers.base", body);
