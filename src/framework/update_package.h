#pragma once

// A downloaded update package, kept in a file instead of memory. The file has no name (only this
// process reaches it, and nothing is left behind however the process ends) and is this user's
// alone; it is examined again (owner, mode, type, size) every time it is read. The BLAKE2b-512
// digest of the bytes is taken as they are written, and reading the package back checks that
// the bytes read still have it, so what is installed is what was verified.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "base/crypto.h"
#include "base/fd.h"
#include "base/result.h"

namespace tovan {

class UpdatePackage {
public:
    // An empty package in a new unnamed file in `folder`.
    static Result<UpdatePackage> create(const std::filesystem::path& folder);
    // A whole package of the given bytes, finished.
    static Result<UpdatePackage> from_bytes(const std::filesystem::path& folder, std::span<const uint8_t> bytes);

    UpdatePackage(UpdatePackage&&) noexcept = default;
    UpdatePackage& operator=(UpdatePackage&&) noexcept = default;

    // Adds bytes at the end; only before finish.
    Status append(std::span<const uint8_t> bytes);
    // Ends the writing: the file is examined and the digest fixed.
    Status finish();

    uint64_t size() const { return m_size; }
    // The BLAKE2b-512 digest of the bytes appended; known once finished.
    const Blake2b512Digest& digest() const { return m_digest; }

    // Reads a finished package from its start. It must not outlive the package, nor may the
    // package move while it reads.
    class Reader {
    public:
        // Fills the front of `into`; answers how many bytes it put there, 0 at the end.
        Result<std::size_t> read(std::span<uint8_t> into);
        // Reads whatever is left and checks that the bytes read were exactly the package's.
        Status finish();

    private:
        friend class UpdatePackage;
        explicit Reader(const UpdatePackage& package) : m_package(&package) {}
        const UpdatePackage* m_package;
        uint64_t m_offset = 0;
        Blake2b512 m_hash;
    };
    // Examines the file first.
    Result<Reader> reader() const;

    // The whole package mapped read-only, for a check that needs all of it at once.
    class Mapping {
    public:
        Mapping(Mapping&& other) noexcept;
        Mapping& operator=(Mapping&& other) noexcept;
        Mapping(const Mapping&) = delete;
        Mapping& operator=(const Mapping&) = delete;
        ~Mapping();
        std::span<const uint8_t> bytes() const { return {m_data, m_size}; }

    private:
        friend class UpdatePackage;
        Mapping(const uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
        const uint8_t* m_data = nullptr;
        std::size_t m_size = 0;
    };
    // Examines the file first.
    Result<Mapping> map() const;

private:
    explicit UpdatePackage(Fd file) : m_file(std::move(file)) {}
    Status examine() const;

    Fd m_file;
    uint64_t m_size = 0;
    Blake2b512 m_hash;
    Blake2b512Digest m_digest{};
    bool m_finished = false;
};

// Whether the package holds exactly `bytes` (read back from its file, a piece at a time).
bool operator==(const UpdatePackage& package, std::span<const uint8_t> bytes);

} // namespace tovan
