// Storage provider that keeps values in the process's memory: the fastest
// provider, for temporary data, development and tests. Values are kept by
// reference, never copied or serialised.
#include "runtime/runtime.hpp"

namespace {

using rt::Args;
using rt::Param;

// Each instance gets its own dict, so two providers share no entries and the data lasts no longer
// than the instance.
py::object init(Args& a) {
    // A dict: hash-map operations that keep insertion order.
    a[0].attr("_storage") = py::dict();
    return py::none();
}

py::object store(Args& a) {
    try {
        // Replacing a value keeps the key's original place in the order. An unhashable key such as
        // a list makes this assignment fail with TypeError, which leaves as StorageError.
        a[0].attr("_storage")[a[1]] = a[2];
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        rt::raise_from(a.global("StorageError"),
                       rt::cat({"Failed to store data in memory: ", e.value()}), e);
    }
    return py::none();
}

py::object retrieve(Args& a) {
    py::object storage = a[0].attr("_storage");
    // The key is tested instead of the value, so a stored None comes back as a value and is not
    // mistaken for a missing entry.
    if (!storage.contains(a[1])) {
        rt::raise(PyExc_KeyError, rt::cat({"Key '", a[1], "' not found in memory storage"}));
    }
    // This is the stored object itself: a caller that changes a returned list also changes what
    // the next retrieve gives.
    return storage[a[1]];
}

py::object exists(Args& a) { return py::bool_(a[0].attr("_storage").contains(a[1])); }

py::object delete_(Args& a) {
    // The None default keeps pop from raising KeyError for an absent key, as the contract of
    // delete demands.
    a[0].attr("_storage").attr("pop")(a[1], py::none());
    return py::none();
}

py::object list_keys(Args& a) {
    py::object storage = a[0].attr("_storage");
    py::object prefix = a[1];
    // Builds a new list of the keys, so the caller can delete entries while walking the result.
    if (!rt::truthy(prefix)) return py::list(storage);
    py::list keys;
    // Walking a dict gives its keys in insertion order: with "a/1", "b/1", "a/2" stored, the
    // prefix "a/" gives ["a/1", "a/2"].
    for (py::handle key : storage) {
        if (rt::truthy(key.attr("startswith")(prefix))) keys.append(key);
    }
    return keys;
}

py::object clear(Args& a) {
    a[0].attr("_storage").attr("clear")();
    return py::none();
}

// The values' own (shallow) sizes, worked out on every read; keys are not
// counted.
py::object size_bytes(Args& a) {
    py::object getsizeof = a.global("sys").attr("getsizeof");
    py::object total = py::int_(0);
    // Every entry is counted by itself, so one object of 100 bytes stored under two keys adds 200.
    // The cost of a read grows with the number of entries.
    for (py::handle value : a[0].attr("_storage").attr("values")()) total = total + getsizeof(value);
    return total;
}

py::object count(Args& a) { return py::int_(py::len(a[0].attr("_storage"))); }

void body(rt::Scope& m) {
    py::object typing = rt::import("typing");
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object any_t = typing.attr("Any");

    // size_bytes reaches getsizeof through this module global.
    m.set("sys", rt::import("sys"));
    m.from_import("vesk_agents.storage.providers.base", {"BaseStorageProvider", "StorageError"});

    // get_presigned_url is not defined here, so calls get the base class's default.
    rt::ClassBuilder c = m.cls("InMemoryStorageProvider", py::make_tuple(m.get("BaseStorageProvider")), py::dict(),
                               "Storage provider that keeps values in process memory.");
    c.def("__init__", {Param("self")}, init, nullptr, py::none());
    c.def("store", {Param("self"), Param("key").ann(str_t), Param("data").ann(any_t)}, store,
          "Keep the value under the key, replacing any earlier value.", py::none());
    c.def("retrieve", {Param("self"), Param("key").ann(str_t)}, retrieve,
          "Return the value stored under the key; KeyError when the key is not found.", any_t);
    c.def("exists", {Param("self"), Param("key").ann(str_t)}, exists, "Return True if the key is stored.", bool_t);
    c.def("delete", {Param("self"), Param("key").ann(str_t)}, delete_,
          "Remove the key and its value; nothing happens when the key is absent.", py::none());
    c.def("list_keys", {Param("self"), Param("prefix", "").ann(str_t)}, list_keys,
          "Return the keys in insertion order, all of them or those that begin with the prefix.",
          typing.attr("List")[str_t]);
    c.def("clear", {Param("self")}, clear, "Remove every entry.", py::none());
    c.property("size_bytes", size_bytes, nullptr, "Approximate memory use of the stored values, in bytes.");
    c.property("count", count, nullptr, "Number of stored entries.");
    c.finish();
}

}  // namespace

RT_MODULE("vesk_agents.storage.providers.memory", body);
