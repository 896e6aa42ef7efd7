// ToolOutputManager's upkeep: removing one output, evicting the oldest,
// dropping expired outputs (all three run inside the lock that store_output
// holds), emptying the store and reporting counts.
#include "groups.hpp"

namespace vesk_agents::utils::langgraph::tool_output_management {
namespace {

using rt::Args;
using rt::Param;

// Takes the record out of the index first and then asks the provider to delete the value. It does
// not take the lock itself, so callers must already hold it, as store_output does when it triggers
// an eviction or a sweep.
py::object cleanup_single_output(Args& a) {
    py::object self = a[0], call_id = a[1], thread_id = a[2];
    py::object outputs = self.attr("_outputs");
    if (rt::contains(outputs, thread_id)) {
        py::object entry = outputs[thread_id];
        if (rt::contains(entry, call_id)) {
            py::object record = entry.attr("pop")(call_id);
            // Each removal from the index has to subtract the record's size, because the total is
            // a running figure that get_storage_stats reports without recomputing.
            self.attr("_total_size_bytes") =
                py::object(self.attr("_total_size_bytes")) - py::object(record.attr("size_bytes"));
            // Dropping the empty entry changes the outer dictionary, so a caller must not be
            // iterating over _outputs directly when it calls this method.
            if (py::len(entry) == 0) outputs.attr("pop")(thread_id, py::none());
        }
    }
    // Reached even when the index had no such record, so the provider is still asked to delete the
    // key.
    py::object key = self.attr("_get_storage_key")(thread_id, call_id);
    try {
        self.attr("_storage_provider").attr("delete")(key);
    } catch (py::error_already_set& e) {
        // A failed delete is only logged: the record has already left the index, and the eviction
        // or sweep that asked for the removal can go on.
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        log(a, "warning", {"Failed to delete ", call_id, " from thread ", thread_id, " storage: ", e.value()});
    }
    return py::none();
}

// Works in two passes per thread, first collecting the expired ids and then removing them. The age
// limit is read from the config on each run, so a changed max_age_minutes applies from the next
// sweep.
py::object cleanup_expired(Args& a) {
    py::object self = a[0];
    py::object max_age =
        a.global("timedelta")(py::arg("minutes") = self.attr("config").attr("max_age_minutes"));
    long cleaned = 0;
    // A snapshot: removing a thread's last record removes its entry.
    py::list threads(self.attr("_outputs").attr("items")());
    for (py::handle pair : threads) {
        py::object thread_id = py::reinterpret_borrow<py::tuple>(pair)[0];
        py::object entry = py::reinterpret_borrow<py::tuple>(pair)[1];
        // Removal pops from the very dictionary being walked, and Python raises RuntimeError when
        // a dictionary changes size during iteration, so the ids are gathered first.
        py::list expired;
        for (py::handle item : entry.attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            if (rt::truthy(kv[1].attr("is_expired")(max_age))) expired.append(kv[0]);
        }
        for (py::handle call_id : expired) {
            self.attr("_cleanup_single_output")(call_id, thread_id);
            log(a, "debug", {"Cleaned up expired output: ", call_id, " from thread ", thread_id});
            // Counts records taken out of the index, including those whose provider delete failed
            // and was logged.
            ++cleaned;
        }
    }
    if (cleaned > 0) {
        log(a, "debug", {"Cleaned up ", py::int_(cleaned), " expired outputs across all threads"});
    }
    return py::none();
}

// Scans every record of every thread and removes at most one, so a single call does not bring a
// store that is several records over its limit back under it.
py::object evict_oldest(Args& a) {
    py::object self = a[0];
    // These start as null handles; a null oldest means that no record has been seen yet, and the
    // first one is then taken without comparing times.
    py::object oldest, oldest_thread, oldest_call;
    for (py::handle pair : self.attr("_outputs").attr("items")()) {
        py::object thread_id = py::reinterpret_borrow<py::tuple>(pair)[0];
        for (py::handle item : py::reinterpret_borrow<py::tuple>(pair)[1].attr("items")()) {
            py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
            // Only a strictly earlier time replaces the candidate: among equal
            // times the first seen goes.
            if (!oldest || py::object(kv[1].attr("timestamp")) < py::object(oldest.attr("timestamp"))) {
                oldest = kv[1];
                oldest_thread = thread_id;
                oldest_call = kv[0];
            }
        }
    }
    // An empty index leaves oldest null and nothing happens. The removal waits until both loops
    // are done, since it changes the dictionaries they walk.
    if (oldest && rt::truthy(oldest_thread) && rt::truthy(oldest_call)) {
        self.attr("_cleanup_single_output")(oldest_call, oldest_thread);
        log(a, "debug", {"Evicted oldest output: ", oldest_call, " from thread ", oldest_thread});
    }
    return py::none();
}

// Empties the provider first and the index afterwards, because the fallback needs the index to
// know which keys to delete.
py::object clear_all(Args& a) {
    py::object self = a[0];
    // The lock is re-entrant, so holding it here never blocks the manager's
    // own operations on this thread, and a store on another thread cannot
    // change the index while it is being walked.
    LockHold hold(self.attr("_lock"));
    py::object provider = self.attr("_storage_provider");
    bool by_key = false;
    try {
        provider.attr("clear")();
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        // NotImplementedError marks a provider without a bulk clear. It is not logged as a failure
        // but switches to deleting key by key below.
        if (e.matches(PyExc_NotImplementedError)) {
            by_key = true;
        } else {
            rt::Handling h(e);
            log(a, "error", {"Failed to clear storage: ", e.value()});
        }
    }
    py::object outputs = self.attr("_outputs");
    if (by_key) {
        // Both levels are copied into lists before any delete; a list made from an entry holds its
        // call ids.
        py::list threads(outputs.attr("items")());
        for (py::handle pair : threads) {
            py::object thread_id = py::reinterpret_borrow<py::tuple>(pair)[0];
            py::list calls(py::reinterpret_borrow<py::tuple>(pair)[1]);
            for (py::handle call_id : calls) {
                // The try sits inside the loop, so one key that cannot be deleted does not keep
                // the remaining ones from being tried.
                try {
                    provider.attr("delete")(self.attr("_get_storage_key")(thread_id, call_id));
                } catch (py::error_already_set& e) {
                    if (!rt::is_exception(e)) throw;
                    rt::Handling h(e);
                    log(a, "warning", {"Failed to delete ", call_id, " from thread ", thread_id,
                                              " during clear_all: ", e.value()});
                }
            }
        }
    }
    // Reached after a logged provider failure too, so the index ends up empty in either case.
    // _call_count is left alone, so the cleanup interval keeps counting from where it was.
    outputs.attr("clear")();
    self.attr("_total_size_bytes") = py::int_(0);
    log(a, "info", {"Cleared all stored outputs"});
    return py::none();
}

// Taken under the lock, so the record count and the byte total belong to the same moment.
py::object get_storage_stats(Args& a) {
    py::object self = a[0];
    LockHold hold(self.attr("_lock"));
    Py_ssize_t total = 0;
    for (py::handle entry : self.attr("_outputs").attr("values")()) total += py::len(entry);
    // There is one provider for all records, so the split is all or nothing: 7 records give 7
    // external and 0 in memory, or the reverse.
    Py_ssize_t external = rt::truthy(self.attr("_is_external_storage")()) ? total : 0;
    py::dict stats;
    stats["total_outputs"] = py::int_(total);
    stats["total_size_bytes"] = self.attr("_total_size_bytes");
    stats["external_storage_count"] = py::int_(external);
    stats["memory_storage_count"] = py::int_(total - external);
    stats["storage_provider_type"] = py::type::handle_of(self.attr("_storage_provider")).attr("__name__");
    return stats;
}

}  // namespace

// These three methods change the index without taking the lock, unlike the two that
// define_clearing registers, which take it themselves.
void define_upkeep(rt::ClassBuilder& c) {
    py::handle str_t = rt::type(PyUnicode_Type);
    c.def("_cleanup_single_output", {Param("self"), Param("call_id").ann(str_t), Param("thread_id").ann(str_t)},
          cleanup_single_output, "Remove one output from the index and from the storage provider.", py::none());
    c.def("_cleanup_expired", {Param("self")}, cleanup_expired, "Remove every output older than the maximum age.",
          py::none());
    c.def("_evict_oldest", {Param("self")}, evict_oldest, "Remove the oldest output of all threads.", py::none());
}

void define_clearing(rt::ClassBuilder& c) {
    py::object typing = c.globals()["typing"];
    c.def("clear_all", {Param("self")}, clear_all, "Remove every stored output.", py::none());
    c.def("get_storage_stats", {Param("self")}, get_storage_stats, "Counts of the stored outputs and their storage.",
          typing.attr("Dict")[py::make_tuple(rt::type(PyUnicode_Type), typing.attr("Any"))]);
}

}  // namespace vesk_agents::utils::langgraph::tool_output_management
