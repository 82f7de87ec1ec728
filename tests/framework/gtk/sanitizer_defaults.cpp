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
extern "C" const char* __ubsan_default_options()
{
    return "suppressions=" TOVAN_UBSAN_SUPPRESSIONS;
}
