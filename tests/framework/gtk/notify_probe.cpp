// Shows one notification and prints "shown" or the error text; the notification tests run it
// with the session bus they need.

#include "framework/gtk/desktop_notify.h"

#include <cstdio>

int main(int argc, char** argv)
{
    tovan::Status shown = tovan::show_desktop_notification("tovan-test", argc > 1 ? argv[1] : "Probe", std::nullopt);
    std::printf("%s\n", shown ? "shown" : shown.error().c_str());
    return 0;
}
