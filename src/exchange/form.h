// The form codec: how a movie's form-urlencoded body becomes fields, and how
// text goes back into an answer.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flashtool::host {

/// `text` with each "%XX" written as the byte XX (a "%" not followed by two hex
/// digits stays as it is), and each "+" as a blank when `plus_is_blank` (forms,
/// not URL paths).
std::string PercentDecode(std::string_view text, bool plus_is_blank);

/// The fields of a form-urlencoded body in order, decoded to bytes ("+" is a blank,
/// "%XX" the byte XX; a "%" not followed by two hex digits stays as it is).
std::vector<std::pair<std::string, std::string>> DecodeForm(std::string_view body);

/// `bytes` with every byte but letters, digits and "-_.~" written as %XX.
std::string UrlEncode(std::string_view bytes);

}  // namespace flashtool::host
