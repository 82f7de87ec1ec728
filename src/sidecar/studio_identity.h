#pragma once

// Whether a server on 127.0.0.1 is this user's Studio. The Studio writes a secret key into an
// identity file for its port in the Studio data folder; a server counts as the Studio only when
// it answers a fresh nonce with the HMAC-SHA-256 proof under that key.
//
// Everything here is blocking and stateless, may run on any thread, and logs only an identity
// file that it refuses to trust.
// verify_studio_identity can block for about 6 s, so it is called only from plain threads,
// never from the main thread and never while holding a lock. The key read from the identity
// file lives only for one exchange and is never logged, written or sent.

#include "base/host_context.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tovan {

// The port of the shared Studio, used unless a local desktop shell chooses another.
inline constexpr std::uint16_t SHARED_STUDIO_PORT = 4317;

enum class StudioProbe {
    // The server on the port proved the key of the identity file for that port.
    Verified,
    // A connection was made, but the proof is missing, wrong or could not be checked.
    Foreign,
    // No connection to 127.0.0.1 on the port within 0.5 s.
    NoAnswer,
};

const char* to_string(StudioProbe probe);

// The Studio data folder that an update carried over from the version that ran before it, for a
// shell started without QMP_DATA_DIR. It is a value of this process, never written into the
// process environment, because other threads may read that environment at any time. Any thread.
void set_carried_data_folder(std::optional<std::filesystem::path> folder);
std::optional<std::filesystem::path> carried_data_folder();

// The Studio data folder: the carried-over folder when there is one, else QMP_DATA_DIR (relative to the working folder unless absolute), else
// the legacy folder HOME/.local/share/quillmarp when it holds a regular file "state.json" or
// "settings.json", else HOME/Library/Application Support/Quillmarp. Nothing is created.
std::optional<std::filesystem::path> resolve_data_folder(const HostContext& host = HostContext::current());

// The identity file of a port: studio-identity/<port>.json in the Studio data folder.
std::filesystem::path studio_identity_path(const std::filesystem::path& data_folder, std::uint16_t port);

// The 64-character lower-case hex key of the identity file for the port, when that file is
// valid UTF-8, written compactly, names the product "tovan-studio" and this port. The file is
// read only when it is a regular file (not a link) of this user's, without permission bits for
// group or others, and at most 64 KiB long; otherwise it counts as absent, and the reason,
// naming the file, is logged once ("Tovan: the Studio identity file is not used: ...").
std::optional<std::string> read_studio_key(const std::filesystem::path& data_folder, std::uint16_t port);

// Asks the server on 127.0.0.1:port to prove the key of the identity file for that port.
StudioProbe verify_studio_identity(std::uint16_t port, const std::optional<std::filesystem::path>& data_folder);

// verify_studio_identity on the shared Studio port with the resolved data folder.
StudioProbe probe_shared_studio();

} // namespace tovan
