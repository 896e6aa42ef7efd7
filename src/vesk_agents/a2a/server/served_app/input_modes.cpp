// Whether a message part fits the agent card's input modes. Modes are media
// types ("text/plain", "image/*", "*/*") or bare top-level types ("text",
// "image"), as cards write them. A text part is text/plain, a data part
// application/json, a file part its MIME type. A file part without one is
// valid (the type is optional) and fits a card that takes files of some
// kind: any mode other than text and JSON. A card without modes takes all.
// Media types compare case-insensitively in ASCII, as the protocol and
// Python compare them: folded by the toolkit's ASCII rules, never by the C
// library's, which follow the process's locale (tr_TR folds 'I' to a dotless
// i; a Latin-1 locale rewrites the bytes of UTF-8 letters).
#include <unordered_set>

#include "groups.hpp"

namespace vesk_agents::a2a::server::served_app {
namespace {

// The type without parameters and surrounding blanks, in lower case.
std::string media_type(std::string_view value) {
    return rt::ascii_lowered(rt::ascii_stripped(value.substr(0, value.find(';'))));
}

std::string top_level(const std::string& type) { return type.substr(0, type.find('/')); }

bool is_text_or_json(const std::string& mode) {
    return top_level(mode) == "text" || mode == "application/json";
}

bool accepts(const std::string& mode, const std::string* type) {
    if (mode == "*" || mode == "*/*") return true;
    if (type == nullptr) return !is_text_or_json(mode);
    if (mode.find('/') == std::string::npos) return top_level(*type) == mode;
    if (mode.size() > 2 && mode.compare(mode.size() - 2, 2, "/*") == 0) return top_level(*type) == top_level(mode);
    return mode == *type;
}

void add_modes(std::vector<std::string>& modes, std::unordered_set<std::string>& seen, py::handle listed) {
    if (listed.is_none()) return;
    for (py::handle mode : listed) {
        std::string type = media_type(rt::text(mode));
        if (seen.insert(type).second) modes.push_back(std::move(type));
    }
}

}  // namespace

std::vector<std::string> card_input_modes(py::handle card) {
    std::vector<std::string> modes;
    std::unordered_set<std::string> seen;
    add_modes(modes, seen, card.attr("defaultInputModes"));
    py::object skills = rt::attr_or_none(card, "skills");
    if (!skills.is_none()) {
        for (py::handle skill : skills) add_modes(modes, seen, rt::attr_or_none(skill, "inputModes"));
    }
    return modes;
}

std::string refused_part(const std::vector<std::string>& modes, py::handle part, std::size_t index) {
    if (modes.empty()) return "";

    std::string kind = rt::text(part.attr("kind"));
    std::string type, sent;
    bool typed = true;
    if (kind == "text") {
        type = "text/plain";
    } else if (kind == "data") {
        type = "application/json";
    } else {
        py::object mime = part.attr("file").attr("mimeType");
        if (!mime.is_none()) sent = rt::text(mime);
        type = media_type(sent);
        typed = !type.empty();
    }
    for (const std::string& mode : modes) {
        if (accepts(mode, typed ? &type : nullptr)) return "";
    }
    // A file part is named by its type as the client sent it.
    std::string shown = kind == "file" ? "file, " + (typed ? sent : std::string("no MIME type")) : kind;
    std::string listed;
    for (const std::string& mode : modes) listed += (listed.empty() ? "" : ", ") + mode;
    return "Message part " + std::to_string(index) + " (" + shown + ") is not among the agent's input modes: " + listed;
}

}  // namespace vesk_agents::a2a::server::served_app
