// The tools' progress lines carry the source file's name and line.
#pragma once

#include <cstdio>

#define FWUP_HERE __FILE_NAME__, __LINE__
