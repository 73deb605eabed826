/*
 * Returns a copy of the bytes, neither checked nor converted.
 */
#include "platform/encoding.h"

namespace flashtool {

std::string ExternalToUtf8(std::string_view bytes) { return std::string(bytes); }

}  // namespace flashtool
