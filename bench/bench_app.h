#pragma once

// The shell's side of the benchmarks: an application on the GTK backend with the bench pages as
// its built-in pages.

#include "base/result.h"
#include "framework/app.h"

namespace tovan::bench {

// The context of a benchmark application: the bench pages built in, served with the shell's
// content security policy; "bench_echo" granted to the built-in pages of window "bench".
AppContext bench_context();

} // namespace tovan::bench
