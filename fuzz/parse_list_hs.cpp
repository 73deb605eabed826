// Fuzz target: the loader of the first list kind.
#include "parse_list.h"
#include "scores/highscore.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  flashtool::fuzz::FuzzParseList(data, size, flashtool::kScoreListLayout);
  return 0;
}
