// The name rules per model provider. BaseNamePreprocessor is bound before
// the rule modules load, since they take it from this package.
#include "runtime/runtime.hpp"

namespace {

void body(rt::Scope& m) {
    m.set("BaseNamePreprocessor", rt::import_from("vesk_agents.utils.name_preprocessor.base_name_preprocessor",
                                                  "BaseNamePreprocessor"));
    m.set("GoogleNamePreprocessor", rt::import_from("vesk_agents.utils.name_preprocessor.google_name_preprocessor",
                                                    "GoogleNamePreprocessor"));
    m.set("NamePreprocessor",
          rt::import_from("vesk_agents.utils.name_preprocessor.name_preprocessor", "NamePreprocessor"));
    m.set("OpenAINamePreprocessor", rt::import_from("vesk_agents.utils.name_preprocessor.openai_name_preprocessor",
                                                    "OpenAINamePreprocessor"));
    py::list all;
    for (const char* name :
         {"GoogleNamePreprocessor", "OpenAINamePreprocessor", "BaseNamePreprocessor", "NamePreprocessor"}) {
        all.append(py::str(name));
    }
    m.set("__all__", all);
}

}  // namespace

RT_PACKAGE("vesk_agents.utils.name_preprocessor", body);
