// The text of a chat message's content, as LangChain forms a message's text:
// a plain string is the text itself; a list of content blocks gives the text
// of its text blocks ({"type": "text", "text": ...}) and of its bare strings,
// joined in order. Reasoning, tool-use, image and every other kind of block
// contribute nothing, so a model's reasoning never reaches an answer.
//
//   py::object text = vesk::message_text::content_text(message.attr("content"));
#pragma once

#include "runtime/runtime.hpp"

namespace vesk::message_text {

// A string or list content becomes text; any other value is returned as it
// is, so that callers keep their own handling of odd contents.
py::object content_text(py::handle content);

}  // namespace vesk::message_text
