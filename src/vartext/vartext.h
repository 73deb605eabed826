// Variables text: "&key=value" groups, the form in which a Flash movie loads
// variables, and the one lookup of a value.
#pragma once

#include <string>
#include <string_view>

namespace flashtool {

/// The search pattern of a numbered key: stem, place in decimal, "=" ("&n" and 7
/// give "&n7=").
std::string SearchPattern(std::string_view stem, int place);

/// The end of the value that starts at `start`: the next "&" or the end of `text`.
size_t ValueEnd(std::string_view text, size_t start);

/// The value after the first occurrence of `pattern` in `text`, up to the next "&"
/// or the end; empty when the pattern does not occur. Case-sensitive, byte for byte.
std::string ExtractValue(std::string_view pattern, std::string_view text);

/// A value as it is stored: the bytes that would end it or break its line ("&", CR,
/// LF, Ctrl+Z) become "%26", "%0D", "%0A", "%1A", which a Flash movie decodes when
/// it loads variables. Every other byte stays as it is.
std::string EncodeValue(std::string_view value);

}  // namespace flashtool
