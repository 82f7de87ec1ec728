// Runs the polkit local authentication as the test user inside the polkit integration test's
// namespace, or against a fake authority on a private bus, and prints what it answered:
//   polkit_probe method                        -> "password", "none" or "failed"
//   polkit_probe check REASON READY [CANCEL_MS] -> "passed", "cancelled" or "failed"
// `check` writes its process id to READY.pid and opens its prompt once READY exists (an agent
// is then registered for it); with CANCEL_MS it withdraws the prompt after that long. With a
// display it runs GTK's main loop, as the shell does, so that the prompt's own window can show;
// after printing its answer it keeps that loop running until READY.done exists. Every wait is
// bounded.

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"

namespace {

using namespace std::chrono_literals;

bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds limit, bool run_main_loop)
{
    auto give_up = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(file)) {
        if (std::chrono::steady_clock::now() >= give_up) return false;
        if (run_main_loop) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::string answer_word(tovan::LocalAuthReply reply)
{
    switch (reply) {
    case tovan::LocalAuthReply::Passed:
        return "passed";
    case tovan::LocalAuthReply::Cancelled:
        return "cancelled";
    case tovan::LocalAuthReply::Failed:
        break;
    }
    return "failed";
}

} // namespace

int main(int argc, char** argv)
{
    using namespace tovan;
    std::shared_ptr<LocalAuthentication> auth = make_polkit_local_authentication(std::string(POLKIT_CONFIRM_ACTION));
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "method") {
        Result<LocalAuthMethod> method = auth->method();
        if (!method) {
            std::cerr << method.error() << "\n";
            std::cout << "failed\n";
            return 0;
        }
        std::cout << local_auth_method_name(*method) << "\n";
        return 0;
    }
    if (mode != "check" || argc < 4) {
        std::cerr << "usage: polkit_probe method | check REASON READY [CANCEL_MS]\n";
        return 2;
    }
    const bool with_display = std::getenv("DISPLAY") != nullptr && gtk_init_check(&argc, &argv);
    std::filesystem::path ready = argv[3];
    std::ofstream(ready.string() + ".pid") << ::getpid() << "\n";
    (void)wait_for_file(ready, 20s, with_display);
    std::promise<LocalAuthReply> replied;
    std::future<LocalAuthReply> reply = replied.get_future();
    std::unique_ptr<LocalAuthPrompt> prompt =
        auth->evaluate(argv[2], [&replied](LocalAuthReply outcome) { replied.set_value(outcome); });
    auto give_up = std::chrono::steady_clock::now() + 30s;
    auto withdraw_at = argc > 4 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(argv[4]))
                                : std::chrono::steady_clock::time_point::max();
    while (reply.wait_for(20ms) != std::future_status::ready) {
        if (with_display) {
            while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
        }
        if (std::chrono::steady_clock::now() >= withdraw_at) {
            prompt->invalidate();
            withdraw_at = std::chrono::steady_clock::time_point::max();
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            std::cout << "no reply\n";
            return 1;
        }
    }
    std::cout << answer_word(reply.get()) << std::endl;
    if (with_display) (void)wait_for_file(ready.string() + ".done", 20s, true);
    return 0;
}
