// ToolOutputManager's state, storing and retrieval. The manager keeps an
// index of metadata-only records per thread id and call id; the values live in
// the storage provider. Every locked operation holds the re-entrant lock for
// its whole body, provider calls included.
#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {
namespace {

using rt::Args;
using rt::Param;

// The number of records over all threads, counted afresh.
Py_ssize_t count_records(py::handle outputs) {
    // One len() per thread, so the cost grows with the number of threads and not with the number
    // of records.
    Py_ssize_t total = 0;
    for (py::handle entry : outputs.attr("values")()) total += py::len(entry);
    return total;
}

// The thread's entry of the index, made empty when the thread has none.
py::object ensure_entry(py::handle outputs, py::handle thread_id) {
    // The entry is put into the index itself, so a record added to the returned object is seen by
    // later lookups. Calling this for an unknown thread therefore changes the index, even if
    // nothing is stored afterwards.
    if (!rt::contains(outputs, thread_id)) {
        if (PyObject_SetItem(outputs.ptr(), thread_id.ptr(), py::dict().ptr()) < 0) throw py::error_already_set();
    }
    return py::reinterpret_borrow<py::object>(outputs)[thread_id];
}

py::str class_name(py::handle obj) { return py::str(py::type::handle_of(obj).attr("__name__")); }

// Sets up all the state the other methods share: the index (thread id to call id to record), the
// running byte total, the count of stores and the lock. Nothing is read back from the provider, so
// the index starts empty whatever the provider already holds.
py::object init(Args& a) {
    py::object self = a[0], config = a[1];
    self.attr("config") = config;
    self.attr("_outputs") = py::dict();
    self.attr("_call_count") = py::int_(0);
    self.attr("_total_size_bytes") = py::int_(0);
    self.attr("_lock") = a.global("threading").attr("RLock")();
    py::object provider = config.attr("storage_provider");
    // A falsy provider, such as None, is replaced by a new InMemoryStorageProvider, so the other
    // methods use the provider without testing for None.
    self.attr("_storage_provider") = rt::truthy(provider) ? provider : a.global("InMemoryStorageProvider")();
    return py::none();
}

// The thread id comes first here, while get_output and _cleanup_single_output take the call id
// first. Store, read and delete must all build the key through this method, or they would address
// different values.
py::object get_storage_key(Args& a) { return storage_key(a[1], a[2]); }

// Decided by the provider's type alone: whatever is not an InMemoryStorageProvider counts as
// external. get_storage_stats relies on this to split its counts.
py::object is_external_storage(Args& a) {
    return py::bool_(!rt::isinstance(a[0].attr("_storage_provider"), a.global("InMemoryStorageProvider")));
}

// Writes the value to the provider; logs a failure and lets it propagate.
void write_value(Args& a, py::handle self, py::handle params, py::handle size) {
    py::object call_id = params.attr("call_id"), thread_id = params.attr("thread_id");
    try {
        // Looked up on the instance rather than called directly, so an override in a Python
        // subclass also decides the key used here.
        py::object key = self.attr("_get_storage_key")(thread_id, call_id);
        log(a, "debug", {"Storing data with key: ", key});
        py::object provider = self.attr("_storage_provider");
        provider.attr("store")(key, params.attr("data"));
        log(a, "debug", {"Stored in ", class_name(provider), " for ", call_id, " (thread: ", thread_id,
                                "): ", size, " bytes"});
    } catch (py::error_already_set& e) {
        // An error that rt::is_exception does not accept passes through without being logged.
        if (!rt::is_exception(e)) throw;
        {
            // The guard's scope covers the logging and ends before the rethrow below.
            rt::Handling h(e);
            const char* what = e.matches(a.global("StorageError")) ? "Storage error for "
                                                                    : "Unexpected error storing output for ";
            log(a, "error", {what, call_id, " in thread ", thread_id, ": ", e.value()});
        }
        throw;
    }
}

// The earlier record of a call id that is stored again leaves the index once
// the new value is in the provider, under the same key, so the provider is
// not asked to delete anything.
void drop_replaced_record(py::handle self, py::handle outputs, py::handle thread_id, py::handle call_id) {
    // The caller must hold the lock and know that the record exists, as store_output does through
    // its replacing flag; a missing thread or call id raises KeyError here.
    py::object entry = py::reinterpret_borrow<py::object>(outputs)[thread_id];
    py::object old = entry.attr("pop")(call_id);
    self.attr("_total_size_bytes") =
        py::object(self.attr("_total_size_bytes")) - py::object(old.attr("size_bytes"));
    // A thread that loses its last record loses its entry too, which is why store_output asks for
    // the entry again before it inserts the new record.
    if (py::len(entry) == 0) outputs.attr("pop")(thread_id, py::none());
}

// Runs in a fixed order: measure, write to the provider, drop the replaced record, evict, index
// the new record, then perhaps sweep expired ones. The lock covers all of it, so the count taken
// early still holds when eviction is decided.
py::object store_output(Args& a) {
    py::object self = a[0], params = a[1];
    py::object call_id = params.attr("call_id"), thread_id = params.attr("thread_id");
    LockHold hold(self.attr("_lock"));
    try {
        py::object outputs = self.attr("_outputs");
        py::object config = self.attr("config");
        bool replacing = rt::contains(ensure_entry(outputs, thread_id), call_id);
        if (replacing) {
            log(a, "warning",
                {"Overwriting existing tool output for call_id: ", call_id, " in thread: ", thread_id});
        }
        // Measured before the write, so an error while sizing leaves the provider and the existing
        // records untouched.
        py::object size = self.attr("_calculate_size")(params.attr("data"));
        // The count the new output joins; a replaced record does not count.
        py::int_ total(count_records(outputs) - (replacing ? 1 : 0));
        // With a limit of 3 and 3 records, a new call id gives 3 >= 3 and one record is evicted,
        // so the store ends at 3 again. Replacing one of the 3 gives 2 >= 3, which is false, and
        // nothing is evicted.
        bool evict = py::object(total) >= py::object(config.attr("max_stored_outputs"));

        // Nothing is dropped before the new value is safely written: a failed
        // write leaves the earlier output and the oldest one in place.
        write_value(a, self, params, size);
        // This must come before the eviction. The replaced record may be the oldest, and evicting
        // it would delete its storage key, which by now holds the new value.
        if (replacing) drop_replaced_record(self, outputs, thread_id, call_id);
        if (evict) self.attr("_evict_oldest")();

        // The record carries metadata only: data stays None because the value is already with the
        // provider, and get_output joins the two again. The timestamp is taken after the write,
        // and it is what eviction and the summary order by.
        py::object record = rt::call(a.global("ToolOutput"), {},
                                     {{"call_id", call_id},
                                      {"tool_name", py::object(params.attr("tool_name"))},
                                      {"timestamp", py::object(a.global("datetime").attr("now")())},
                                      {"size_bytes", size},
                                      {"tool_args", py::object(params.attr("tool_args"))},
                                      {"data", py::none()},
                                      {"data_description", py::object(params.attr("description"))},
                                      {"tags", py::object(params.attr("tags"))},
                                      {"agent_name", py::object(params.attr("agent_name"))}});
        // Fetched anew because dropping the replaced record or evicting may have removed this
        // thread's entry; a record added to the detached dictionary would be lost.
        py::object entry = ensure_entry(outputs, thread_id);
        if (PyObject_SetItem(entry.ptr(), call_id.ptr(), record.ptr()) < 0) throw py::error_already_set();
        // Added only once the record is in the index, so the total does not count a record whose
        // insertion failed.
        self.attr("_total_size_bytes") = py::object(self.attr("_total_size_bytes")) + size;
        // Counts stores, replacements included, and does not go down when outputs are removed. It
        // serves as the clock for the periodic cleanup.
        self.attr("_call_count") = py::object(self.attr("_call_count")) + py::int_(1);

        py::object interval = config.attr("cleanup_interval");
        // An interval of zero or less turns the periodic cleanup off, which also keeps zero from
        // reaching the remainder below. With an interval of 10, the sweep runs on the 10th, 20th
        // and 30th store.
        if (interval > py::int_(0)) {
            PyObject* rest = PyNumber_Remainder(self.attr("_call_count").ptr(), interval.ptr());
            if (!rest) throw py::error_already_set();
            if (py::reinterpret_steal<py::object>(rest).equal(py::int_(0))) self.attr("_cleanup_expired")();
        }

        // Counted again here, because eviction and cleanup may have changed the number since the
        // first count.
        log(a, "debug", {"Stored output for ", call_id, " (thread: ", thread_id, "): ", size, " bytes in ",
                    class_name(self.attr("_storage_provider")), ", total: ", py::int_(count_records(outputs)),
                    " outputs (", self.attr("_total_size_bytes"), " bytes)"});
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        {
            rt::Handling h(e);
            log(a, "error", {"Failed to store tool output for ", call_id, " in thread ", thread_id, ": ",
                                    e.value()});
        }
        throw;
    }
    return py::none();
}

// Returns None both for an unknown id and for a failed retrieval, so a caller can tell the two
// apart only by the log.
py::object get_output(Args& a) {
    py::object self = a[0], call_id = a[1], thread_id = a[2];
    LockHold hold(self.attr("_lock"));
    // A throwaway default is used instead of ensure_entry, so asking about an unknown thread does
    // not add it to the index.
    py::object entry = self.attr("_outputs").attr("get")(thread_id, py::dict());
    if (!rt::contains(entry, call_id)) {
        log(a, "debug", {"Call ID ", call_id, " not found in thread ", thread_id});
        return py::none();
    }
    try {
        py::object record = entry[call_id];
        py::object key = self.attr("_get_storage_key")(thread_id, call_id);
        log(a, "debug", {"Retrieving data with key: ", key});
        py::object value = self.attr("_storage_provider").attr("retrieve")(key);
        return record.attr("with_data")(value);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        // A KeyError is taken to mean that the provider no longer has the value. The record is
        // then useless and is removed, so the next request for it stops at the membership test
        // above.
        if (e.matches(PyExc_KeyError)) {
            log(a, "warning", {"Data missing for ", call_id, " in thread ", thread_id, ", cleaning up metadata"});
            // The record goes, and its size with it.
            py::object removed = entry.attr("pop")(call_id, py::none());
            if (!removed.is_none()) {
                self.attr("_total_size_bytes") =
                    py::object(self.attr("_total_size_bytes")) - py::object(removed.attr("size_bytes"));
            }
        } else if (e.matches(a.global("StorageError"))) {
            log(a, "error", {"Storage error retrieving ", call_id, " from thread ", thread_id, ": ",
                                    e.value()});
        } else {
            log(a, "error", {"Unexpected error retrieving ", call_id, " from thread ", thread_id, ": ",
                                    e.value()});
        }
        return py::none();
    }
}

py::object has_outputs(Args& a) {
    py::object self = a[0], thread_id = a[1];
    LockHold hold(self.attr("_lock"));
    py::object outputs = self.attr("_outputs");
    // A falsy thread id, such as the default None, asks about all threads.
    if (rt::truthy(thread_id)) {
        if (!rt::contains(outputs, thread_id)) return py::bool_(false);
        // An entry can be present but empty, for instance when a provider write failed after
        // store_output had created it, so its length is tested and not just its presence.
        return py::bool_(py::len(outputs[thread_id]) > 0);
    }
    for (py::handle entry : outputs.attr("values")()) {
        if (py::len(entry) > 0) return py::bool_(true);
    }
    return py::bool_(false);
}

}  // namespace

// Each Param list must keep the order in which its function reads a[0], a[1] and so on, since the
// functions take their arguments by position.
void define_store(rt::ClassBuilder& c) {
    py::object typing = c.globals()["typing"];
    py::handle str_t = rt::type(PyUnicode_Type);
    py::handle bool_t = rt::type(PyBool_Type);
    py::object opt_str = typing.attr("Optional")[str_t];

    c.def("__init__", {Param("self"), Param("config").ann(c.globals()["ToolOutputConfig"])}, init,
          "Create a store with the given limits; without a storage provider it keeps values in memory.",
          py::none());
    c.def("_get_storage_key", {Param("self"), Param("thread_id").ann(str_t), Param("call_id").ann(str_t)},
          get_storage_key, "The storage provider's key of one output.", str_t);
    c.def("_is_external_storage", {Param("self")}, is_external_storage,
          "True when the values live outside the process's memory.", bool_t);
    c.def("store_output", {Param("self"), Param("params").ann(c.globals()["StoreOutputParams"])}, store_output,
          "Store a tool output under its call id in its thread, evicting the oldest output when the store is "
          "full.",
          py::none());
    c.def("get_output", {Param("self"), Param("call_id").ann(str_t), Param("thread_id").ann(str_t)}, get_output,
          "The stored output of a call id in a thread, with its data, or None.",
          typing.attr("Optional")[c.globals()["ToolOutput"]]);
    c.def("has_outputs", {Param("self"), Param("thread_id", py::none()).ann(opt_str)}, has_outputs,
          "True when the thread (or, without a thread id, any thread) has stored outputs.", bool_t);
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
