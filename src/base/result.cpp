#include "base/result.h"

// Result is header-only; this file gives the library a translation unit of its own.
