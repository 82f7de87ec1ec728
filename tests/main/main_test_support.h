#pragma once

// Small helpers of the shell's tests: a scratch folder, and bounded waits for things that real
// processes and sockets do in their own time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <thread>

namespace tovan::startup_testing {

// Every real wait of these tests is bounded by this; reaching it fails the test.
inline constexpr std::chrono::seconds real_wait_limit{20};

// A fresh folder, removed with everything in it when the test ends. It lives directly under
// /tmp so that socket paths inside it stay well below the socket address limit.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = "/tmp/tovan-main-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "could not make a scratch folder";
        m_path = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// Polls `done` in real time until it holds or the limit passes; answers whether it held.
inline bool eventually(
    const std::function<bool()>& done,
    std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(real_wait_limit))
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace tovan::startup_testing
