// An interactive chat in the terminal that switches among ten language models
// in the middle of the conversation. The program keeps the conversation and
// hands it to whichever agent is current, so it goes on across switches.
#include "program_support.hpp"

namespace {

using rt::Args;
using rt::Param;

// Used twice: as the instruction of each agent that make_agent builds, and as the system message
// that opens the conversation in main_.
constexpr const char* kInstruction = "You are a helpful assistant.";

// The three endpoints inside model ids and base URLs, each a setting.
struct Endpoint {
    // Name of the module global that receives the value; build_tables reads it back under this
    // name.
    const char* global;
    // Environment variable that is asked for the value.
    const char* variable;
    // Taken only when the variable is not set at all; a variable set to an empty text is used as
    // it is.
    const char* fallback;
};
constexpr Endpoint kEndpoints[] = {
    {"DEEPINFRA_BASE_URL", "DEEPINFRA_BASE_URL", "https://api.deepinfra.com/v1/openai"},
    {"VLLM_BASE_URL", "VLLM_BASE_URL", "https://vllm.example.com/v1/"},
    {"AZURE_OPENAI_ENDPOINT", "AZURE_OPENAI_ENDPOINT", "https://example-resource.openai.azure.com"},
};

// Turns each part into text with Python's str and joins them without a separator, so objects such
// as a list or an exception value can be passed directly. For example, "HelloWorldAgent-" and
// "openai/gpt-4.1" give "HelloWorldAgent-openai/gpt-4.1".
py::str join(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(py::str(part));
    return py::str("").attr("join")(pieces);
}

// Builds a new dictionary from the pairs; if a key is given twice, the later value wins.
py::dict hyperparameters(std::initializer_list<std::pair<const char*, py::object>> values) {
    py::dict d;
    for (const auto& [key, value] : values) d[key] = value;
    return d;
}

// MODEL_IDS and MODEL_CONFIGS, read from the environment once, at import.
void build_tables(rt::Scope& m) {
    py::object getenv = m.get("os").attr("getenv");
    py::object deepinfra = m.get("DEEPINFRA_BASE_URL"), vllm = m.get("VLLM_BASE_URL");
    py::object azure = m.get("AZURE_OPENAI_ENDPOINT");
    py::str compatible("openai-compatible/");
    py::list ids;
    // The order matters: it is the order of the menu, item 0 is the model the chat starts with,
    // and the configurations below refer to these ids by position. Inserting or moving an id means
    // adjusting those positions too.
    for (py::object id : {py::object(py::str("openai/gpt-4.1")), py::object(py::str("google/gemini-2.5-flash")),
                          py::object(py::str("bedrock/us.anthropic.claude-sonnet-4-20250514-v1:0")),
                          py::object(py::str("google/gemini-2.5-pro")),
                          py::object(join({compatible, deepinfra, py::str(":Qwen/Qwen3-30B-A3B")})),
                          py::object(join({compatible, deepinfra, py::str(":deepseek-ai/DeepSeek-V3")})),
                          py::object(join({compatible, deepinfra, py::str(":deepseek-ai/DeepSeek-R1-0528")})),
                          py::object(join({compatible, vllm, py::str(":Qwen/Qwen3-32B-AWQ")})),
                          py::object(py::str("openai-compatible/Qwen/Qwen3-30B-A3B")),
                          py::object(join({py::str("azure-openai/"), azure, py::str(":morvu-benchmark-gpt-4o-mini")}))})
        ids.append(id);
    m.set("MODEL_IDS", ids);

    py::object AgentConfig = m.get("AgentConfig");
    // This one dictionary object is handed to three configurations: those of ids[0], ids[7] and
    // the extra id added last.
    py::object temperature_1 = hyperparameters({{"temperature", py::float_(1.0)}});
    py::dict configs;
    configs[ids[0]] = AgentConfig(py::arg("lm_hyperparameters") = temperature_1);
    // Bedrock keys only from the settings: without both, no credentials are
    // passed and the provider's own error applies.
    py::object access_key = getenv("BEDROCK_ACCESS_KEY_ID"), secret_key = getenv("BEDROCK_SECRET_ACCESS_KEY");
    py::object bedrock_credentials = py::none();
    // An empty text counts as missing, so one filled key with one empty key leaves the credentials
    // at None.
    if (rt::truthy(access_key) && rt::truthy(secret_key)) {
        py::dict keys;
        keys["access_key_id"] = access_key;
        keys["secret_access_key"] = secret_key;
        bedrock_credentials = keys;
    }
    // ids[1] gets no entry on purpose of the lookup in make_agent, which then passes None as the
    // configuration.
    configs[ids[2]] = AgentConfig(
        py::arg("lm_credentials") = bedrock_credentials,
        py::arg("lm_hyperparameters") =
            hyperparameters({{"temperature", py::float_(0.7)}, {"maxTokens", py::int_(1000)}}));
    configs[ids[3]] = AgentConfig(
        py::arg("lm_credentials") = getenv("GOOGLE_VERTEX_AI_CREDENTIAL_PATH", "/path/to/service-account.json"),
        py::arg("lm_hyperparameters") = hyperparameters({{"temperature", py::float_(0.7)}}));
    // Positions 4, 5 and 6 carry the base URL inside the id, while 8 does not and gets it from
    // this configuration alone. Without DEEPINFRA_API_KEY in the environment, getenv gives None as
    // the key.
    for (int i : {4, 5, 6, 8}) {
        configs[ids[i]] =
            AgentConfig(py::arg("lm_base_url") = deepinfra, py::arg("lm_api_key") = getenv("DEEPINFRA_API_KEY"));
    }
    configs[ids[7]] = AgentConfig(py::arg("lm_hyperparameters") = temperature_1, py::arg("lm_base_url") = vllm);
    configs[ids[9]] = AgentConfig(py::arg("lm_base_url") = azure);
    // Reached only through make_agent, not from the menu.
    configs[py::str("openai-compatible/Qwen/Qwen3-32B-AWQ")] =
        AgentConfig(py::arg("lm_hyperparameters") = temperature_1, py::arg("lm_base_url") = vllm);
    m.set("MODEL_CONFIGS", configs);
}

// make_agent(model_id)
py::object make_agent(Args& a) {
    // Uses get, so an id without an entry, such as "google/gemini-2.5-flash", gives None instead
    // of a KeyError.
    py::object config = a.global("MODEL_CONFIGS").attr("get")(a[0]);
    return a.global("LangChainAgent")(py::arg("name") = join({py::str("HelloWorldAgent-"), a[0]}),
                                      py::arg("instruction") = kInstruction, py::arg("model") = a[0],
                                      py::arg("config") = config);
}

py::object print_help(Args&) {
    examples::print(
        "\nAvailable commands:\n"
        "  /help    Show this help message\n"
        "  /switch  Switch to another model\n"
        "  /exit    Quit the chat\n"
        "Type anything else to chat with the assistant.\n");
    return py::none();
}

// Goes through Python's input, which raises EOFError at the end of input. The callers differ:
// handle_switch_model reads inside its try block, while main_ reads outside one, so there the
// error leaves the chat loop.
py::object read_line(const char* prompt) { return rt::import("builtins").attr("input")(prompt); }

// The same model with a fresh agent, after a choice that switches nothing.
py::object keep(const Args& a, py::handle current) {
    // Returns the same pair as a successful switch, so main_ can unpack either result alike. The
    // conversation is not affected, because main_ holds the messages and not the agent.
    return py::make_tuple(current, a.global("make_agent")(current));
}

// handle_switch_model(current_model) -> (model id, new agent)
py::object handle_switch_model(Args& a) {
    py::handle current = a[0];
    py::object ids = a.global("MODEL_IDS");
    examples::print(join({py::str("Current model: "), current}));
    examples::print("Available models:");
    Py_ssize_t count = py::len(ids);
    for (Py_ssize_t idx = 0; idx < count; ++idx) {
        // The menu counts from 1 and the list from 0, so ids[0] is shown as [1].
        examples::print(py::str("  [{}] {}").format(idx + 1, ids[py::int_(idx)]));
    }
    py::object new_model;
    try {
        // Python's int does the parsing: text that is not a whole number raises ValueError and
        // ends in the handler below.
        py::object choice = rt::import("builtins").attr("int")(read_line("Select model number: ").attr("strip")());
        // Any number typed, however long, is a selection: one beyond the menu is invalid.
        long long idx = rt::clamped(choice, 0, count + 1) - 1;
        // With ten models the choice is limited to 0 through 11 before 1 is taken off: 3 gives
        // index 2, 0 and -5 give -1, and 99 gives 10. The last two results fall outside the list
        // and are refused here.
        if (idx < 0 || idx >= count) {
            examples::print("Invalid selection. No switch performed.");
            return keep(a, current);
        }
        new_model = ids[py::int_(idx)];
    } catch (py::error_already_set& e) {
        // Errors that rt::is_exception does not accept are passed on, here and in the other
        // handlers, instead of being reported as bad input.
        if (!rt::is_exception(e)) throw;
        examples::print("Invalid input. No switch performed.");
        return keep(a, current);
    }
    // A model whose client cannot be built is reported, and the chat goes on
    // with the current model.
    py::object agent;
    // A separate try block, so that a failure to build the agent shows its own error text rather
    // than the message for invalid input.
    try {
        agent = a.global("make_agent")(new_model);
    } catch (py::error_already_set& e) {
        if (!rt::is_exception(e)) throw;
        examples::print(join({py::str("Error: "), e.value()}));
        return keep(a, current);
    }
    examples::print(join({py::str("Switched to model: "), new_model}));
    return py::make_tuple(new_model, agent);
}

// The answer message of a run's response.
py::object answer_message(const Args& a, py::handle response) {
    // Chooses in three steps: the last entry of a non-empty "messages" list, else a non-empty
    // "output", else the whole response as text. The first is returned as it stands; the other two
    // are wrapped in a new AIMessage, so the caller can read content in each case.
    py::object output = response.attr("get")("output");
    if (rt::contains(response, py::str("messages"))) {
        py::object messages = response[py::str("messages")];
        if (rt::truthy(messages)) return messages[py::int_(-1)];
    }
    py::object content = rt::truthy(output) ? output : py::str(response);
    return a.global("AIMessage")(py::arg("content") = content);
}

py::object main_(Args& a) {
    for (const char* line : {"Welcome to the Hello World Model Switch CLI!",
                             "🎯 Demonstrating Enhanced Credential Auto-Detection:",
                             "  • AWS Bedrock with dictionary credentials", "  • Google Gemini with API key",
                             "  • Google Gemini with service account file",
                             "  • Legacy lm_api_key support still works!", ""}) {
        examples::print(line);
    }
    py::object ids = a.global("MODEL_IDS");
    examples::print(join({py::str("Available models: "), ids}));
    // The chat starts with the first id of the table.
    py::object current_model = ids[py::int_(0)];
    py::object agent = a.global("make_agent")(current_model);
    examples::print(join({py::str("Loaded model: "), current_model}));
    examples::print(
        "Type your message, or type /switch to change model, or /exit to quit or /help to show available commands.");
    // The conversation lives here, outside the agents, and starts with the system message.
    // Replacing the agent on /switch therefore loses none of it.
    py::list messages;
    messages.append(a.global("SystemMessage")(py::arg("content") = kInstruction));
    for (;;) {
        py::object user_input = read_line("You: ").attr("strip")();
        // Lower case is used only to recognise commands, so /EXIT works too; the model gets the
        // text as typed, without the outer spaces.
        std::string command = rt::text(user_input.attr("lower")());
        if (command == "/help") {
            a.global("print_help")();
            continue;
        }
        if (command == "/exit") {
            examples::print("Goodbye!");
            return py::none();
        }
        if (command == "/switch") {
            // The pair is always taken over whole, because a refused switch also brings a new
            // agent for the unchanged model.
            py::object chosen = a.global("handle_switch_model")(current_model);
            current_model = chosen[py::int_(0)];
            agent = chosen[py::int_(1)];
            continue;
        }
        // A blank line is skipped before it reaches the history or the model.
        if (command.empty()) continue;
        // Added before the run, so if the run fails the question stays in the list and is part of
        // the next turn's history.
        messages.append(a.global("HumanMessage")(py::arg("content") = user_input));
        try {
            // Leaves out the message just added, because it is sent separately as the query. In
            // the second turn after one answered question the list holds four messages: system,
            // question, answer, new question. The slice passes the first three.
            py::object history = messages[py::slice(0, py::len(messages) - 1, 1)];
            py::object response = agent.attr("run")(py::arg("query") = user_input, py::arg("messages") = history);
            py::object ai_message = answer_message(a, response);
            // Reached only when run has returned and an answer was extracted, so a failed turn
            // adds no answer.
            messages.append(ai_message);
            examples::print(py::str("Agent ({}): {}").format(current_model, ai_message.attr("content")));
        } catch (py::error_already_set& e) {
            if (!rt::is_exception(e)) throw;
            examples::print(join({py::str("Error: "), e.value()}));
        }
    }
}

// The order counts: the .env file is loaded before any setting is read, the endpoints are set
// before build_tables uses them, and the functions are defined before main can look them up by
// name.
void body(rt::Scope& m) {
    m.set("os", rt::import("os"));
    m.from_import("dotenv", {"load_dotenv"});
    m.from_import("langchain_core.messages", {"AIMessage", "HumanMessage", "SystemMessage"});
    m.from_import("vesk_agents.agent", {"LangChainAgent"});
    m.from_import("vesk_agents.agent.types", {"AgentConfig"});
    // The search for the .env file starts in the current working directory. By default,
    // load_dotenv leaves variables that are already in the environment unchanged.
    m.get("load_dotenv")(rt::import("dotenv").attr("find_dotenv")(py::arg("usecwd") = true));
    py::object getenv = m.get("os").attr("getenv");
    for (const Endpoint& e : kEndpoints) m.set(e.global, getenv(e.variable, e.fallback));
    build_tables(m);
    m.def("make_agent", {"model_id"}, make_agent, "Builds the chat agent of a model id with its configuration.");
    m.def("print_help", {}, print_help, "Prints the available commands.");
    m.def("handle_switch_model", {"current_model"}, handle_switch_model,
          "Shows the models, reads a choice and returns the chosen model id with a new agent.");
    m.def("main", {}, main_, "Runs the chat loop until /exit.");
    // Importing the module builds the tables and defines the functions, but the chat starts only
    // when it is run as the main program.
    if (m.module_name() == "__main__") m.get("main")();
}

}  // namespace

RT_MODULE("vesk_agents.examples.hello_world_model_switch_cli", body);
