#include "sidecar/studio_identity.h"

#include "base/crypto.h"
#include "base/file.h"
#include "base/http.h"
#include "base/json_field.h"
#include "base/log.h"
#include "base/text.h"

#include <charconv>
#include <chrono>
#include <mutex>
#include <system_error>

namespace tovan {

namespace fs = std::filesystem;

namespace {

// The port value of the identity file: the digits right after "port": , compared as a 64-bit
// number so that leading zeros or a long run cannot pass as another port. The number must end
// there, as a member of a compact object does, so that "4317.5" or "4317e1" is not port 4317.
bool names_port(std::string_view text, std::uint16_t port)
{
    constexpr std::string_view pattern = "\"port\":";
    auto at = text.find(pattern);
    if (at == std::string_view::npos) return false;
    auto digits = text.substr(at + pattern.size());
    std::size_t length = 0;
    while (length < digits.size() && digits[length] >= '0' && digits[length] <= '9') ++length;
    if (length == 0 || length == digits.size() || (digits[length] != ',' && digits[length] != '}')) return false;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + length, value);
    return error == std::errc() && end == digits.data() + length && value == port;
}

bool is_lower_hex_key(std::string_view key)
{
    constexpr std::size_t key_length = 64;
    if (key.size() != key_length) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The file holds three short values; anything much larger was not written by the Studio.
constexpr std::size_t identity_file_max_bytes = 64 * 1024;

// The start probes the port four times a second, so a refused file is reported once, and again
// only after a different refusal or after a read that was not refused.
class IdentityFileRefusals {
public:
    void refused(const std::string& reason)
    {
        {
            std::lock_guard lock(m_mutex);
            if (reason == m_last) return;
            m_last = reason;
        }
        log_line(LogLevel::Warning, log_prefix::shell, "the Studio identity file is not used: " + reason);
    }

    void not_refused()
    {
        std::lock_guard lock(m_mutex);
        m_last.clear();
    }

private:
    std::mutex m_mutex;
    std::string m_last;
};

IdentityFileRefusals& identity_file_refusals()
{
    static IdentityFileRefusals refusals;
    return refusals;
}

// The text of the identity file when it is there and could only have been written by this
// user; the key must not come from a file that another user planted or could read.
std::optional<std::string> read_identity_file(const fs::path& path)
{
    auto text = read_private_file(path, identity_file_max_bytes);
    if (!text) {
        identity_file_refusals().refused(text.error());
        return std::nullopt;
    }
    identity_file_refusals().not_refused();
    return std::move(text).value();
}

using namespace std::chrono_literals;

// Everything the probe does after the connection is made; any failure means Foreign.
bool proves_identity(LoopbackConnection& connection, std::uint16_t port, const std::string& key)
{
    constexpr auto read_timeout = 5s;
    constexpr auto write_timeout = 500ms;
    // A time-out that cannot be set leaves each call unbounded; the deadlines below still bound
    // the request and the reply as a whole.
    (void)connection.set_read_timeout(read_timeout);
    (void)connection.set_write_timeout(write_timeout);

    auto nonce = make_nonce();
    auto request = http_get_request("/api/identity?nonce=" + nonce, port);
    auto now = [] { return std::chrono::steady_clock::now(); };
    if (!request.ok() || !connection.write_all(*request, now() + write_timeout).ok()) return false;

    // Whatever arrived before the end, a failure, the cap or the deadline is judged as it stands.
    auto read = connection.read_to_end(ReadLimits{4096, 65536, CapRule::KeepCrossingChunk}, now() + read_timeout);
    auto reply = http_reply_text(read.bytes);
    if (!http_status_is_200(reply, StatusProtocol::Http1)) return false;
    auto parts = split_http_reply(reply);
    auto proof = json_string_field(parts ? parts->body : std::string_view(), "proof");
    constexpr std::size_t proof_length = 64;
    if (!proof || proof->size() != proof_length) return false;

    auto message = "tovan-studio-identity\n127.0.0.1\n" + std::to_string(port) + "\n" + nonce;
    return hex_equal_constant_time(*proof, hex_encode(hmac_sha256(key, message)));
}

} // namespace

const char* to_string(StudioProbe probe)
{
    switch (probe) {
    case StudioProbe::Verified:
        return "Verified";
    case StudioProbe::Foreign:
        return "Foreign";
    case StudioProbe::NoAnswer:
        return "NoAnswer";
    }
    return "?";
}

namespace {
std::mutex carried_mutex;
std::optional<fs::path> carried_folder;
} // namespace

void set_carried_data_folder(std::optional<fs::path> folder)
{
    std::lock_guard lock(carried_mutex);
    carried_folder = std::move(folder);
}

std::optional<fs::path> carried_data_folder()
{
    std::lock_guard lock(carried_mutex);
    return carried_folder;
}

std::optional<fs::path> resolve_data_folder(const HostContext& host)
{
    if (auto carried = carried_data_folder()) return carried;
    if (auto given = host.non_empty("QMP_DATA_DIR")) {
        if (given->starts_with('/')) return fs::path(*given);
        auto working = host.working_folder();
        if (!working) return std::nullopt;
        return *working / *given;
    }
    auto home = host.variable("HOME");
    if (!home) return std::nullopt;
    auto legacy = fs::path(*home) / ".local" / "share" / "quillmarp";
    if (path_is_regular_file(legacy / "state.json") || path_is_regular_file(legacy / "settings.json")) return legacy;
    return fs::path(*home) / "Library" / "Application Support" / "Quillmarp";
}

fs::path studio_identity_path(const fs::path& data_folder, std::uint16_t port)
{
    return data_folder / "studio-identity" / (std::to_string(port) + ".json");
}

std::optional<std::string> read_studio_key(const fs::path& data_folder, std::uint16_t port)
{
    auto text = read_identity_file(studio_identity_path(data_folder, port));
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    if (json_string_field(*text, "product") != "tovan-studio") return std::nullopt;
    if (!names_port(*text, port)) return std::nullopt;
    auto key = json_string_field(*text, "key");
    if (!key || !is_lower_hex_key(*key)) return std::nullopt;
    return std::string(*key);
}

StudioProbe verify_studio_identity(std::uint16_t port, const std::optional<fs::path>& data_folder)
{
    auto connection = LoopbackConnection::connect(port, 500ms);
    if (!connection.ok()) return StudioProbe::NoAnswer;
    if (!data_folder) return StudioProbe::Foreign;
    auto key = read_studio_key(*data_folder, port);
    if (!key) return StudioProbe::Foreign;
    return proves_identity(*connection, port, *key) ? StudioProbe::Verified : StudioProbe::Foreign;
}

StudioProbe probe_shared_studio() { return verify_studio_identity(SHARED_STUDIO_PORT, resolve_data_folder()); }

} // namespace tovan
