// What the sanitizer runs of the GTK tests leave out. The sanitizers read these when the process
// starts; in a build without them they are never called.

// Caches that fontconfig and JavaScriptCore keep for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:libjavascriptcoregtk-4.1.so\n";
}

// JavaScriptCore, built without the vptr check, releases its shared_ptr control blocks through
// the instrumented copy of libstdc++'s template in the test program, whose check then cannot
// recognise JavaScriptCore's types (see the file).
extern "C" const char* __ubsan_default_options() { return "suppressions=" TOVAN_UBSAN_SUPPRESSIONS; }

// The desktop libraries are not built for ThreadSanitizer: their own atomics, allocators and locks
// are invisible to it, so it reports races on memory they hand between their threads. Their calls
// into the sanitizer's interceptors are left out; the program's own accesses are still checked.
extern "C" const char* __tsan_default_suppressions()
{
    return "called_from_lib:libjavascriptcoregtk-4.1.so\n"
           "called_from_lib:libwebkit2gtk-4.1.so\n"
           "called_from_lib:libglib-2.0.so\n"
           "called_from_lib:libgobject-2.0.so\n"
           "called_from_lib:libgio-2.0.so\n"
           "called_from_lib:libfontconfig.so\n"
           "called_from_lib:swrast_dri.so\n"
           "mutex:libgdk-3.so\n";
}
