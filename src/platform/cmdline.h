// The process's own command line.
#pragma once

#include "base/cmdline.h"

namespace flashtool {

/// The process's own arguments. On POSIX argument 0 is the absolute path of the
/// running executable and the rest is argv as given; on Windows they come from the
/// module file name and the process's command line.
CommandLine ProcessCommandLine(int argc, char** argv);

}  // namespace flashtool
