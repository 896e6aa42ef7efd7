// Streams four conversation turns to the memory coordinator A2A server: what
// the later turns know of the earlier ones comes from the coordinator's
// memory on the server, since every turn is a new A2A message. A turn whose
// stream fails falls back to one plain send. The program ends with a failure
// status when a turn could not be answered, after all its output.
#include "mem0_coordinator.hpp"
#include "program_support.hpp"

namespace {

using rt::Args;
using rt::Param;

// Indexed by turn together with examples::kMemoryTurns, so a title and its question must stay at
// the same position.
constexpr const char* kTitles[] = {"Memory Introduction", "Memory Recall & Greeting",
                                   "Calculation & Location Facts", "Memory Recall of Previous Calculation"};
constexpr const char* kSeparator = "============================================================";

void print_heading(py::handle test_num, py::handle title, py::handle query) {
    examples::print("\n", kSeparator);
    examples::print(py::str("TEST {}: {}").format(test_num, title));
    examples::print(kSeparator);
    examples::print(py::str("Query: {}").format(query));
    examples::print("Streaming response:");
}

// A chunk that reports a failed remote call (the connector's error form, or a
// task the server failed).
bool reports_failure(py::handle chunk) {
    // A key that is absent reads as None and equals neither text, so a chunk without these fields
    // is not a failure. A chunk whose task_state is "failed" counts even when it has no status.
    return chunk.attr("get")("status").equal(py::str("error")) ||
           chunk.attr("get")("task_state").equal(py::str("failed"));
}

// The module's record of turns that could not be answered, read at the end.
void mark_failed(py::handle failed_turns) { failed_turns.attr("append")(py::int_(1)); }
// For callers that hold the module's arguments. read_stream has none and is given the list itself.
void mark_failed(const Args& a) { mark_failed(a.global("_failed_turns")); }

// Reads the turn's stream: progress ("working") and final ("completed") texts
// are marked, the others printed on their own lines; every text but a
// progress text is part of the full response, which it returns.
rt::Coro read_stream(py::object logger, py::object failed_turns, py::object stream) {
    // Collects the answer across chunks. A working text "Thinking", then a plain "Hello", then a
    // completed "Bye" gives "HelloBye": the progress text is shown but left out, and nothing is
    // put between the parts.
    std::string full;
    int count = 0;
    for (;;) {
        py::object chunk = co_await rt::anext(stream);
        if (chunk.is(rt::exhausted())) break;
        ++count;
        logger.attr("debug")(py::str("Chunk {}: {}").format(count, chunk));
        // Marking does not stop the reading, and the text of a failed chunk is still shown below.
        // One turn may add several entries, which does no harm because only an empty or non-empty
        // list is told apart.
        if (reports_failure(chunk)) mark_failed(failed_turns);
        py::object text = chunk.attr("get")("content", "");
        // A chunk without a task_state gets the kind "content" and so takes the last branch, as
        // does any state other than working and completed.
        py::object kind = chunk.attr("get")("task_state", "content");
        if (kind.equal(py::str("working"))) {
            examples::write_chunk(py::str("🤔 {}").format(text));
            continue;
        }
        if (kind.equal(py::str("completed"))) {
            examples::print(py::str("\n✅ {}").format(text));
            full += rt::text(py::str(text));
            // The completed chunk ends the turn: whatever the stream might still hold is not read,
            // and the count below stops at this chunk.
            break;
        }
        if (rt::truthy(text)) {
            rt::import("builtins").attr("print")(text, py::arg("flush") = true);
            full += rt::text(py::str(text));
        } else {
            // The placeholder is only for the screen; it is not added to the full response.
            examples::write_chunk(py::str("[No content in chunk]"));
        }
    }
    logger.attr("debug")(py::str("Total chunks received: {}").format(count));
    co_return py::str(full);
}

// The arguments come in the order registered in body: client, card, number, title, query. A stream
// that raises is followed by one plain send, and only when that raises too does the response
// become an error text.
rt::Coro run_memory_test(Args a) {
    py::object client = a[0], card = a[1], query = a[4];
    print_heading(a[2], a[3], query);
    py::object response = py::str("");
    py::object streaming_error = py::none();
    try {
        // If the stream raises midway, the text gathered so far is lost with read_stream, and the
        // fallback asks the whole query again. Its chunks have already been printed by then.
        response = co_await read_stream(a.global("logger"), a.global("_failed_turns"),
                                        client.attr("astream_to_agent")(card, query));
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        rt::Handling h(e);
        // The error is only stored here, because C++ does not allow co_await inside a handler and
        // the fallback has to await its reply.
        streaming_error = e.value();
    }
    if (!streaming_error.is_none()) {
        examples::print(py::str("\n❌ Streaming error: {}").format(streaming_error));
        examples::print("⚠️  Falling back to synchronous request...");
        py::object fallback_error = py::none();
        try {
            py::object result = co_await client.attr("asend_to_agent")(card, query);
            // A reply that reports a failure marks the turn, yet its content is still printed and
            // kept as the response.
            if (reports_failure(result)) mark_failed(a);
            response = result.attr("get")("content", "Error: No content received");
            examples::print(response);
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            rt::Handling h(e);
            fallback_error = e.value();
        }
        // The turn is marked here only when both ways raised. A broken stream whose fallback
        // answers does not count by itself, though a failed chunk read before the break has
        // already been marked.
        if (!fallback_error.is_none()) {
            mark_failed(a);
            examples::print(py::str("❌ Fallback also failed: {}").format(fallback_error));
            response = py::str("Error: Both streaming and fallback failed. Streaming error: {}, Fallback error: {}")
                           .format(streaming_error, fallback_error);
        }
    }
    examples::print(py::str("\n📝 Full response: {}").format(response));
    // The response is returned under "content" for callers of the module function;
    // test_memory_persistence does not use it.
    py::dict out;
    out["content"] = response;
    co_return out;
}

void print_summary() {
    // The lines are fixed text describing what to expect. They are printed whatever the turns
    // returned, so they are no result of a check.
    for (const char* line : {"MEMORY TEST SUMMARY", kSeparator, "✅ The Mem0 Memory-enabled Coordinator should have:",
                             "   - Remembered your name (Alex)", "   - Remembered your location (Singapore)",
                             "   - Used memory context in responses (Turn 2, 3, 4)",
                             "   - Coordinated with sub-agents while maintaining memory (Turn 3, 4)",
                             "   - Retrieved relevant memories for each query",
                             "   - Enhanced memory understanding over time (e.g., 'Is from Singapore')",
                             "\n📝 Note: This A2A streaming version mirrors the direct example but uses agent-to-agent "
                             "communication!",
                             "\n🔍 STREAMING DIAGNOSTICS:", kSeparator,
                             "If you see 'Performing agent tasks' repeatedly:",
                             "- This indicates the server is not properly streaming",
                             "- The agent may be failing due to API key issues",
                             "- Check server logs for OpenAI API authentication errors",
                             "- With valid API keys, you should see real-time content streaming"}) {
        examples::print(line);
    }
}

// The turns run strictly one after another, since each recalls what earlier ones said.
rt::Coro test_memory_persistence(Args a) {
    py::object run = a.global("run_memory_test");
    for (int turn = 0; turn < 4; ++turn) {
        // Turns are counted from 0 for the tables and from 1 for the reader: turn 0 prints "TEST
        // 1: Memory Introduction".
        co_await run(a[0], a[1], turn + 1, kTitles[turn], examples::kMemoryTurns[turn].question);
        if (turn == 0) {
            examples::print("Memory stored: The agent should now remember your name and location");
            // Only the first turn is followed by a pause, so the first recall question is sent at
            // least two seconds after the introduction was answered.
            co_await rt::import("asyncio").attr("sleep")(2);
        }
    }
    examples::print("\n", kSeparator);
    print_summary();
    co_return py::none();
}

rt::Coro run_client(Args a) {
    py::object model = a.global("ChatOpenAI")(py::arg("model") = "gpt-4.1", py::arg("streaming") = true);
    py::object client = a.global("LangGraphAgent")(
        py::arg("name") = "MemoryTestClient",
        py::arg("instruction") = "You are a client that tests memory capabilities of agents.",
        py::arg("model") = model, py::arg("tools") = py::list());
    py::list urls;
    urls.append("http://localhost:8002");
    py::object config = a.global("A2AClientConfig")(py::arg("discovery_urls") = urls);
    examples::print("🔍 Discovering Mem0 Memory-enabled Coordinator Agent...");
    py::object cards = client.attr("discover_agents")(config);
    // Ends the program before cards[0] is read, as there would be no card to talk to.
    if (py::len(cards) == 0) {
        examples::print("❌ No agents discovered. Make sure the Mem0 coordinator server is running on "
                        "http://localhost:8002");
        examples::exit_failed();
    }
    // Only the first discovered agent is tested; other cards are ignored.
    py::object card = cards[py::int_(0)];
    py::list skill_names;
    for (py::handle skill : card.attr("skills")) skill_names.append(skill.attr("name"));
    examples::print(py::str("✅ Found agent: {}").format(card.attr("name")));
    examples::print(py::str("   Description: {}").format(card.attr("description")));
    examples::print(py::str("   Skills: {}").format(skill_names));
    co_await a.global("test_memory_persistence")(client, card);
    // Read after the last turn and the summary, so a failed turn changes the exit status but cuts
    // no output short.
    if (py::len(a.global("_failed_turns")) > 0) examples::exit_failed();
    co_return py::none();
}

void body(rt::Scope& m) {
    m.set("__doc__", py::str("Streams four conversation turns to the Mem0 memory coordinator A2A server on\n"
                             "port 8002, to show what it remembers across turns."));
    m.set("asyncio", rt::import("asyncio"));
    m.from_import("langchain_openai", {"ChatOpenAI"});
    m.from_import("vesk_agents.agent", {"LangGraphAgent"});
    m.from_import("vesk_agents.agent.types", {"A2AClientConfig"});
    m.from_import("vesk_agents.utils.env_loader", {"load_local_env"});
    m.from_import("vesk_agents.utils.logger_manager", {"LoggerManager"});
    m.set("logger", m.get("LoggerManager")().attr("get_logger")(py::str(m.module_name())));
    // Runs on import, ahead of main, so that variables it loads are already there when run_client
    // builds the chat model.
    m.get("load_local_env")();
    // read_stream and mark_failed append to this one list, so it has to be bound before main can
    // start.
    m.set("_failed_turns", py::list());
    m.def("run_memory_test",
          {Param("client_agent"), Param("agent_card"), Param("test_num"), Param("title"), Param("query")},
          run_memory_test, "Streams one turn, falling back to a plain send when the stream fails.", py::none());
    m.def("test_memory_persistence", {Param("client_agent"), Param("agent_card")}, test_memory_persistence,
          "Runs the four turns and prints the summary.", py::none());
    m.def("main", {}, run_client, "Discovers the coordinator and tests its memory.", py::none());
    examples::run_when_main(m, "main");
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_a2a_mem0_coordinator_client", body);
