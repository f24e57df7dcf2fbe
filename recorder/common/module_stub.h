// Modules whose code has not been written yet announce each call with one
// line, so a run shows exactly which steps are still missing.
#pragma once

#include <cstdio>

#define MODULE_NOT_BUILT(what) printf("[%s:%d] %s: %s is not built yet\n", __FILE__, __LINE__, __func__, (what))
