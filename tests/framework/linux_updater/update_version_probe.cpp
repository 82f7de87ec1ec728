// Stands in for the installed program in the updater's tests. Asked for its version
// ("--version" alone), it does what the file share/tovan/version of its installation (two
// folders above its own file) says: a version text is printed as the version; "exit" ends at once
// with status 3 and prints nothing; "hang" never ends; "flood" prints without end; "environment"
// prints its environment on one line.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

extern char** environ;

int main(int argc, char** argv)
{
    if (argc != 2 || std::string_view(argv[1]) != "--version") return 2;
    char self[PATH_MAX];
    ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return 4;
    std::string folder(self, static_cast<std::size_t>(length));
    for (int up = 0; up < 2; ++up) folder.resize(folder.rfind('/'));
    std::ifstream file(folder + "/share/tovan/version");
    std::string behaviour((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());

    if (behaviour == "exit") return 3;
    if (behaviour == "hang") {
        for (;;) ::pause();
    }
    if (behaviour == "flood") {
        for (;;) std::fputs("0.1.13 0.1.13 0.1.13 0.1.13\n", stdout);
    }
    if (behaviour == "environment") {
        std::string line;
        for (char** entry = environ; *entry; ++entry) line += (line.empty() ? "" : " ") + std::string(*entry);
        std::printf("%s\n", line.c_str());
        return 0;
    }
    std::printf("%s\n", behaviour.c_str());
    return 0;
}
