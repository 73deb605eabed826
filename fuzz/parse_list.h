// The list loader target, shared by both list kinds: loads the input as a list
// file and, when it loads, checks that writing the table and loading it again
// gives the same table.
#pragma once

#include "base/errors.h"
#include "fuzz_check.h"
#include "scores/scoretable.h"

namespace flashtool::fuzz {

inline bool SameTable(const ScoreTable& a, const ScoreTable& b) {
  for (int place = 1; place <= kPlaces; ++place) {
    if (a.Names[place] != b.Names[place] || a.Points[place] != b.Points[place] ||
        a.Times[place] != b.Times[place] || a.Dates[place] != b.Dates[place]) {
      return false;
    }
  }
  return true;
}

inline void FuzzParseList(const uint8_t* data, size_t size, const ListLayout& layout) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  ScoreTable table;
  try {
    table = ParseList(content, layout);
  } catch (const ConversionError&) {
    return;  // a broken list fails with the conversion error, as documented
  }
  const std::string written = FormatList(table, layout);
  size_t lines = 0;
  for (size_t pos = written.find("\r\n"); pos != std::string::npos;
       pos = written.find("\r\n", pos + 2)) {
    ++lines;
  }
  FUZZ_CHECK(lines == kPlaces + 1);
  FUZZ_CHECK(written.ends_with("\r\n&ok=1\r\n"));
  const ScoreTable reloaded = ParseList(written, layout);
  FUZZ_CHECK(SameTable(table, reloaded));
  FUZZ_CHECK(FormatList(reloaded, layout) == written);
}

}  // namespace flashtool::fuzz
