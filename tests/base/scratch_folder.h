#pragma once

// A fresh folder under the system's temporary folder, removed with everything in it when the
// test ends.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace tovan {

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code error;
        auto base = std::filesystem::temp_directory_path(error);
        if (error) base = "/tmp";
        std::string pattern = (base / "tovan-test-XXXXXX").string();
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

// The descriptors this process holds on files in `folder`, named or not (an unnamed or removed
// file shows as "<folder>/<something> (deleted)").
inline std::vector<int> descriptors_into(const std::filesystem::path& folder)
{
    std::vector<int> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        std::filesystem::path target = std::filesystem::read_symlink(entry.path(), unreadable);
        if (!unreadable && target.string().starts_with(folder.string() + "/"))
            found.push_back(std::stoi(entry.path().filename().string()));
    }
    return found;
}

} // namespace tovan
