// The updater's package download against `curl -o FILE` from the same loopback HTTPS server:
// the updater's whole download (TLS, body, signature check) for each signature form, and the
// peak memory the download adds to the process. scripts/bench update prepares the server, the
// package and its signatures.
//
//   bench_update_download --url URL --ca CA.pem --pubkey KEY.pub --version V
//                         --signature prehashed=FILE.minisig [--signature legacy=FILE.minisig]
//                         --curl-out FILE [--rounds N]
//
// The updater keeps the package in an unnamed file in the folder of curl's output file, so both
// sides write to the same file system.
//
// Each updater download runs in a fresh process of this program (--one), so that its peak
// memory is its own; both sides are timed from inside (curl by its time_total), so neither pays
// for its process start. The two sides alternate, first one then the other leading.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "framework/linux_updater/linux_updater.h"

extern char** environ;

namespace {

using namespace tovan;

struct Arguments {
    std::string url;
    std::string ca;
    std::string pubkey;
    std::string version;
    std::vector<std::pair<std::string, std::string>> signatures;
    std::string curl_out;
    int rounds = 7;
    bool one = false;
};

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: bench_update_download --url URL --ca CA --pubkey KEY.pub --version V "
                         "--signature FORM=FILE... --curl-out FILE [--rounds N]\n");
    std::exit(2);
}

Arguments parse(int argc, char** argv)
{
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--one") {
            args.one = true;
            continue;
        }
        if (i + 1 >= argc) usage();
        std::string value = argv[++i];
        if (name == "--url")
            args.url = value;
        else if (name == "--ca")
            args.ca = value;
        else if (name == "--pubkey")
            args.pubkey = value;
        else if (name == "--version")
            args.version = value;
        else if (name == "--curl-out")
            args.curl_out = value;
        else if (name == "--rounds")
            args.rounds = std::max(1, std::atoi(value.c_str()));
        else if (name == "--signature") {
            std::size_t equals = value.find('=');
            if (equals == std::string::npos) usage();
            args.signatures.emplace_back(value.substr(0, equals), value.substr(equals + 1));
        } else
            usage();
    }
    if (args.url.empty() || args.ca.empty() || args.pubkey.empty() || args.version.empty() || args.signatures.empty() ||
        args.curl_out.empty())
        usage();
    return args;
}

long status_kib(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::string(field).size());
    }
    return -1;
}

std::string file_text(const std::string& path)
{
    Result<std::string> text = read_file(path);
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().c_str());
        std::exit(1);
    }
    return *text;
}

// One download in this process: "<seconds> <peak growth KiB> <bytes>" on standard output.
int run_one(const Arguments& args)
{
    const std::string signature = base64_encode(file_text(args.signatures.front().second));
    UpdaterSettings settings;
    settings.endpoints = {args.url};
    settings.pubkey = base64_encode(file_text(args.pubkey));
    settings.require_signed_version = true;
    LinuxUpdaterOptions options;
    options.ca_file = args.ca;
    options.package_folder = std::filesystem::path(args.curl_out).parent_path();
    std::shared_ptr<UpdaterFacility> facility = make_linux_updater_facility(options);
    UpdaterResult<std::unique_ptr<Updater>> updater = facility->build(settings, "0.0.0", {});
    if (!updater) {
        std::fprintf(stderr, "updater: %s\n", updater.error().description.c_str());
        return 1;
    }
    UpdateRelease release;
    release.version = args.version;
    release.download_url = args.url;
    release.signature = signature;
    release.target = std::string(LINUX_UPDATE_TARGET);

    const long rss_before = status_kib("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    UpdaterResult<UpdatePackage> package = (*updater)->download(release, nullptr);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long peak = status_kib("VmHWM:");
    if (!package) {
        std::fprintf(stderr, "download: %s\n", package.error().description.c_str());
        return 1;
    }
    std::printf("%.6f %ld %llu\n", seconds, peak - rss_before, static_cast<unsigned long long>(package->size()));
    return 0;
}

// Runs a program to its end and answers its standard output; exits on failure.
std::string run(const std::vector<std::string>& argv)
{
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    std::vector<char*> raw;
    for (const std::string& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
    raw.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ) != 0) {
        std::fprintf(stderr, "could not start %s\n", raw[0]);
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", raw[0]);
        std::exit(1);
    }
    return output;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    Arguments args = parse(argc, argv);
    if (args.one) return run_one(args);

    std::vector<double> curl_seconds;
    std::map<std::string, std::vector<double>> updater_seconds;
    std::map<std::string, long> peak_growth_kib;
    std::size_t bytes = 0;

    auto curl_once = [&] {
        std::string out = run({"curl", "-sS", "--fail", "--cacert", args.ca, "-o", args.curl_out, "-w",
                               "%{time_total} %{size_download}", args.url});
        std::istringstream fields(out);
        double seconds = 0;
        fields >> seconds;
        curl_seconds.push_back(seconds);
    };
    auto updater_once = [&](const std::pair<std::string, std::string>& form) {
        std::vector<std::string> child = {"/proc/self/exe", "--one",      "--url",       args.url,
                                          "--ca",           args.ca,      "--pubkey",    args.pubkey,
                                          "--version",      args.version, "--signature", form.first + "=" + form.second,
                                          "--curl-out",     args.curl_out};
        std::istringstream fields(run(child));
        double seconds = 0;
        long growth = 0;
        fields >> seconds >> growth >> bytes;
        updater_seconds[form.first].push_back(seconds);
        peak_growth_kib[form.first] = std::max(peak_growth_kib[form.first], growth);
    };

    for (int round = 0; round < args.rounds; ++round) {
        if (round % 2 == 0) curl_once();
        for (const auto& form : args.signatures) updater_once(form);
        if (round % 2 == 1) curl_once();
    }

    const double mb = static_cast<double>(bytes) / 1e6;
    const double curl_rate = mb / median(curl_seconds);
    std::printf("package %.1f MB, %d alternating rounds, medians\n", mb, args.rounds);
    std::printf("| side | median time | throughput | ratio to curl | peak memory growth |\n");
    std::printf("|---|---|---|---|---|\n");
    std::printf("| curl -o FILE | %.1f ms | %.0f MB/s | 1.00 | (own process) |\n", median(curl_seconds) * 1e3,
                curl_rate);
    for (const auto& form : args.signatures) {
        double seconds = median(updater_seconds[form.first]);
        std::printf("| updater, %s signature | %.1f ms | %.0f MB/s | %.2f | %.1f MB |\n", form.first.c_str(),
                    seconds * 1e3, mb / seconds, (mb / seconds) / curl_rate,
                    static_cast<double>(peak_growth_kib[form.first]) / 1024.0);
    }
    return 0;
}
