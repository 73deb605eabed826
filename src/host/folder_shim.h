// The folder handle now comes from the platform layer (platform/files.h).
#pragma once

#include "platform/files.h"
