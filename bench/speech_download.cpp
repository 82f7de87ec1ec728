// One verified speech download through the program's own client (libcurl with the body handed to
// a second thread, SHA-256 and the ".part" file), for bench/speech_download.sh to time against
// curl. Prints one line: seconds, MB/s, resident memory before the download and the process's
// peak after it, in kB.
// Usage: bench_speech_download URL SHA256 SIZE AUTHORITY DESTINATION

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/linux/linux_platform.h"
#include "speech_downloads/speech_downloads.h"

namespace {

long status_kb(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s URL SHA256 SIZE AUTHORITY DESTINATION\n", argv[0]);
        return 2;
    }
    tovan::FileFetch fetch{{argv[1], argv[2], std::strtoull(argv[3], nullptr, 10)},
                           argv[5],
                           std::filesystem::path(argv[4]),
                           std::chrono::seconds(30)};
    std::shared_ptr<tovan::HttpDownloader> client = tovan::make_curl_downloader();
    long before_kb = status_kb("VmRSS");
    auto started = std::chrono::steady_clock::now();
    std::optional<std::string> failure = tovan::download_verified_file(*client, fetch, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (failure) {
        std::fprintf(stderr, "%s\n", failure->c_str());
        return 1;
    }
    std::printf("%.3f %.1f %ld %ld\n", seconds, static_cast<double>(fetch.file.size) / 1e6 / seconds, before_kb,
                status_kb("VmHWM"));
    return 0;
}
