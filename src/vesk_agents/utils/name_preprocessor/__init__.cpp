// The name rules per model provider. BaseNamePreprocessor is bound before
// the rule modules load, since they take it from this package.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.from_import("vesk_agents.utils.name_preprocessor.base_name_preprocessor", {"BaseNamePreprocessor"});
    m.from_import("vesk_agents.utils.name_preprocessor.google_name_preprocessor", {"GoogleNamePreprocessor"});
    m.from_import("vesk_agents.utils.name_preprocessor.name_preprocessor", {"NamePreprocessor"});
    m.from_import("vesk_agents.utils.name_preprocessor.openai_name_preprocessor", {"OpenAINamePreprocessor"});
    m.set_all({"GoogleNamePreprocessor", "OpenAINamePreprocessor", "BaseNamePreprocessor", "NamePreprocessor"});
}

}  // namespace

RT_PACKAGE("vesk_agents.utils.name_preprocessor", body);
