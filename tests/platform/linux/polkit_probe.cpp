// Runs the polkit local authentication as the test user inside the polkit integration test's
// namespace, and prints what it answered:
//   polkit_probe method                        -> "password" or "none"
//   polkit_probe check REASON READY [CANCEL_MS] -> "passed", "cancelled" or "failed"
// `check` writes its process id to READY.pid and opens its prompt once READY exists (an agent
// is then registered for it); with CANCEL_MS it withdraws the prompt after that long. Every
// wait is bounded.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "platform/linux/linux_platform.h"

int main(int argc, char** argv)
{
    using namespace tovan;
    using namespace std::chrono_literals;
    std::shared_ptr<LocalAuthentication> auth = make_polkit_local_authentication(std::string(POLKIT_CONFIRM_ACTION));
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "method") {
        std::cout << local_auth_method_name(auth->method()) << "\n";
        return 0;
    }
    if (mode != "check" || argc < 4) {
        std::cerr << "usage: polkit_probe method | check REASON READY [CANCEL_MS]\n";
        return 2;
    }
    std::filesystem::path ready = argv[3];
    std::ofstream(ready.string() + ".pid") << ::getpid() << "\n";
    auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(ready) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
    std::promise<LocalAuthReply> replied;
    std::future<LocalAuthReply> reply = replied.get_future();
    std::unique_ptr<LocalAuthPrompt> prompt =
        auth->evaluate(argv[2], [&replied](LocalAuthReply outcome) { replied.set_value(outcome); });
    if (argc > 4 && reply.wait_for(std::chrono::milliseconds(std::stoi(argv[4]))) == std::future_status::timeout)
        prompt->invalidate();
    if (reply.wait_for(30s) != std::future_status::ready) {
        std::cout << "no reply\n";
        return 1;
    }
    switch (reply.get()) {
    case LocalAuthReply::Passed:
        std::cout << "passed\n";
        break;
    case LocalAuthReply::Cancelled:
        std::cout << "cancelled\n";
        break;
    case LocalAuthReply::Failed:
        std::cout << "failed\n";
        break;
    }
    return 0;
}
