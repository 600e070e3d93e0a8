#pragma once
// Writing YAML scalars that read back as exactly the text given. Two forms,
// because the files that use them were published with different rules and
// users keep them under version control: instance files write plain words
// only from a small safe alphabet, article front matter uses every plain
// form a YAML 1.1 or 1.2 reader keeps as text, and literal blocks.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::yaml {

// The value of a text as it follows "key: " (or "- "), with its line end: a
// double-quoted scalar when the text holds characters a block or a
// single-quoted scalar cannot carry (control characters other than tab and
// line feed, DEL, C1 controls, the byte-order mark, U+2028, U+2029), a
// literal block indented by `block_indent` when it has line breaks, plain
// when no reader would take it for anything but this text, else
// single-quoted.
std::string text_value(std::string_view s, std::size_t block_indent);

// A one-line scalar without line end: plain when it starts with an ASCII
// letter, uses only letters, digits and "-_./:@+=%~ ()" and is no boolean or
// null word; single-quoted when every byte is printable; else double-quoted
// with C0 controls and DEL escaped.
std::string flat_scalar(std::string_view value);

}  // namespace velmora::yaml
