/*
 * Parses URL text into Url values the way browsers do, and serialises them back. parse_url cleans
 * the input with preprocess and runs UrlParser, a state machine with one method per state that
 * fills a Url field by field. It uses m_buffer for the scheme, credentials, host and path
 * segments, and takes missing parts from an optional base URL. Hosts go through
 * url_detail::parse_host, and other parts are percent-encoded with url_detail sets as they are
 * copied. The Url accessors rebuild text from the stored fields.
 */
#include "base/url.h"

#include "base/text.h"
#include "base/url_encoding.h"
#include "base/url_host.h"

#include <algorithm>
#include <cstddef>

namespace tovan {

using url_detail::EncodeSet;

namespace {

// The value of current() past the last byte; it never equals a byte, which reads as 0 to 255.
constexpr int kEof = -1;

struct SpecialScheme {
    std::string_view name;
    std::optional<uint16_t> default_port;
};

// These schemes are special: they take a host, accept "\" as "/", and do not store their default
// port; file has no default port.
constexpr SpecialScheme kSpecialSchemes[] = {
    {"ftp", 21}, {"file", std::nullopt}, {"http", 80}, {"https", 443}, {"ws", 80}, {"wss", 443},
};

const SpecialScheme* find_special_scheme(std::string_view scheme)
{
    for (const SpecialScheme& special : kSpecialSchemes) {
        if (special.name == scheme) return &special;
    }
    return nullptr;
}

// "C:" or "C|", the drive letters file URLs keep from DOS paths.
bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && url_detail::is_ascii_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text)
{
    return is_windows_drive_letter(text) && text[1] == ':';
}

bool starts_with_windows_drive_letter(std::string_view text)
{
    // A drive letter must end the text or be followed by a path, query or fragment delimiter, so
    // "C:x" does not start with one.
    if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
    if (text.size() == 2) return true;
    char third = text[2];
    return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool is_single_dot_segment(std::string_view segment)
{
    // Dot segments also match with the dot percent-encoded in either case, as in "%2E".
    return segment == "." || url_detail::equals_ascii_case_insensitive(segment, "%2e");
}

bool is_double_dot_segment(std::string_view segment)
{
    using url_detail::equals_ascii_case_insensitive;
    return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
           equals_ascii_case_insensitive(segment, "%2e.") || equals_ascii_case_insensitive(segment, "%2e%2e");
}

// A byte test: bytes of multi-byte UTF-8 are 0x80 or above and are never trimmed.
bool is_c0_control_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Browsers drop leading and trailing controls and spaces, and every tab and line break
// anywhere, before reading a URL; invalid UTF-8 becomes U+FFFD first.
std::string preprocess(std::string_view raw)
{
    // Repaired first, so every later step reads valid UTF-8.
    std::string repaired = decode_utf8_lossy(raw);
    std::string_view text = repaired;
    while (!text.empty() && is_c0_control_or_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_c0_control_or_space(text.back())) text.remove_suffix(1);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

std::string serialize_path(const std::vector<std::string>& path, bool opaque)
{
    // An opaque path is held as a single segment and written without a leading "/".
    if (opaque) return path.empty() ? std::string() : path.front();
    std::string out;
    // Each segment gets a "/" before it, so [a, ""] writes "/a/" and an empty list writes nothing.
    for (const std::string& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

} // namespace

// The URL reading state machine. It walks the preprocessed input byte by byte: every
// character that steers it is ASCII, and non-ASCII characters are only ever copied into a
// buffer or percent-encoded, which gives the same bytes as encoding whole code points.
class UrlParser {
public:
    // The input is preprocessed once and kept; base, when given, is read through the pointer for
    // the whole parse.
    UrlParser(std::string_view input, const Url* base) : m_input(preprocess(input)), m_base(base) {}

    Result<Url> run()
    {
        // The end-of-input step runs when m_pointer reaches the size, and the loop stops only
        // after it. A state that reconsumes there moves m_pointer back, so the end is stepped
        // again in the new state; an empty input reaches NoScheme this way and fails without a
        // base.
        for (;; ++m_pointer) {
            Status status = step(current());
            // The first failing state ends the parse, and no partial Url is returned.
            if (!status) return Error{status.error()};
            if (at_end()) break;
        }
        return std::move(m_url);
    }

private:
    enum class State {
        SchemeStart,
        Scheme,
        NoScheme,
        SpecialRelativeOrAuthority,
        PathOrAuthority,
        Relative,
        RelativeSlash,
        SpecialAuthoritySlashes,
        SpecialAuthorityIgnoreSlashes,
        Authority,
        Host,
        Port,
        File,
        FileSlash,
        FileHost,
        PathStart,
        Path,
        OpaquePath,
        Query,
        Fragment,
    };

    // ---- Cursor --------------------------------------------------------------------------

    bool at_end() const { return m_pointer >= static_cast<std::ptrdiff_t>(m_input.size()); }
    int current() const
    {
        return at_end() ? kEof : static_cast<unsigned char>(m_input[static_cast<size_t>(m_pointer)]);
    }
    // The input after the current character.
    std::string_view remaining() const
    {
        // Empty when the current character is the last one or the input has ended.
        size_t next = static_cast<size_t>(m_pointer + 1);
        return next < m_input.size() ? std::string_view(m_input).substr(next) : std::string_view();
    }
    // The input from the current character on.
    std::string_view rest() const
    {
        return at_end() ? std::string_view() : std::string_view(m_input).substr(static_cast<size_t>(m_pointer));
    }
    void go(State state) { m_state = state; }
    // Switches state and reads the current character again in the new state.
    void reconsume_in(State state)
    {
        // run's loop adds one after each step, so stepping back one reads the same character next.
        m_state = state;
        --m_pointer;
    }
    // Depends on m_scheme, so "\" starts counting as a slash once a special scheme is set.
    bool is_slash(int c) const { return c == '/' || (m_url.is_special() && c == '\\'); }
    bool ends_authority(int c) const { return c == kEof || c == '?' || c == '#' || is_slash(c); }

    Status step(int c)
    {
        switch (m_state) {
        case State::SchemeStart:
            return scheme_start(c);
        case State::Scheme:
            return scheme(c);
        case State::NoScheme:
            return no_scheme(c);
        case State::SpecialRelativeOrAuthority:
            return special_relative_or_authority(c);
        case State::PathOrAuthority:
            return path_or_authority(c);
        case State::Relative:
            return relative(c);
        case State::RelativeSlash:
            return relative_slash(c);
        case State::SpecialAuthoritySlashes:
            return special_authority_slashes(c);
        case State::SpecialAuthorityIgnoreSlashes:
            return special_authority_ignore_slashes(c);
        case State::Authority:
            return authority(c);
        case State::Host:
            return host(c);
        case State::Port:
            return port(c);
        case State::File:
            return file(c);
        case State::FileSlash:
            return file_slash(c);
        case State::FileHost:
            return file_host(c);
        case State::PathStart:
            return path_start(c);
        case State::Path:
            return path(c);
        case State::OpaquePath:
            return opaque_path(c);
        case State::Query:
            return query(c);
        case State::Fragment:
            return fragment(c);
        }
        return {};
    }

    // ---- Scheme --------------------------------------------------------------------------

    Status scheme_start(int c)
    {
        if (url_detail::is_ascii_alpha(c)) {
            // Schemes are stored lower-cased: "HTTP:" reads as "http".
            m_buffer.push_back(url_detail::to_ascii_lower(static_cast<char>(c)));
            go(State::Scheme);
        } else {
            reconsume_in(State::NoScheme);
        }
        return {};
    }

    Status scheme(int c)
    {
        if (url_detail::is_ascii_alpha(c) || url_detail::is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
            m_buffer.push_back(url_detail::to_ascii_lower(static_cast<char>(c)));
            return {};
        }
        if (c != ':') {
            // Not a scheme after all: read the whole input again as a relative reference.
            m_buffer.clear();
            go(State::NoScheme);
            // Set to -1 so that the loop's increment restarts at the first byte; "a b" has no ":",
            // so it is read again from the start in NoScheme.
            m_pointer = -1;
            return {};
        }
        m_url.m_scheme = std::move(m_buffer);
        m_buffer.clear();
        if (m_url.m_scheme == "file") {
            go(State::File);
        } else if (m_url.is_special() && m_base && m_base->m_scheme == m_url.m_scheme) {
            go(State::SpecialRelativeOrAuthority);
        } else if (m_url.is_special()) {
            go(State::SpecialAuthoritySlashes);
        } else if (remaining().starts_with('/')) {
            go(State::PathOrAuthority);
            ++m_pointer;
        } else {
            // Otherwise the path is opaque, as in "mailto:a@b": one segment that collects
            // everything up to "?" or "#".
            m_url.m_opaque_path = true;
            m_url.m_path.assign(1, std::string());
            go(State::OpaquePath);
        }
        return {};
    }

    Status no_scheme(int c)
    {
        if (!m_base) return fail("The URL has no scheme.");
        if (m_base->m_opaque_path) {
            // Against an opaque-path base only a fragment resolves: "#x" against "mailto:a" gives
            // "mailto:a#x".
            if (c != '#') return fail("The URL has no scheme and its base URL cannot have relative URLs.");
            m_url.m_scheme = m_base->m_scheme;
            m_url.m_path = m_base->m_path;
            m_url.m_opaque_path = true;
            m_url.m_query = m_base->m_query;
            m_url.m_fragment.emplace();
            go(State::Fragment);
        } else if (m_base->m_scheme != "file") {
            reconsume_in(State::Relative);
        } else {
            reconsume_in(State::File);
        }
        return {};
    }

    // ---- Relative references -------------------------------------------------------------

    Status special_relative_or_authority(int c)
    {
        // For special relative references, "//" starts an authority; anything else is relative to
        // the base.
        skip_authority_slashes_or(c, State::Relative);
        return {};
    }

    Status path_or_authority(int c)
    {
        if (c == '/') {
            go(State::Authority);
        } else {
            reconsume_in(State::Path);
        }
        return {};
    }

    Status relative(int c)
    {
        m_url.m_scheme = m_base->m_scheme;
        if (is_slash(c)) {
            go(State::RelativeSlash);
            return {};
        }
        // Anything but a slash keeps the base's authority.
        copy_authority_from_base();
        if (continue_from_base_path(c)) {
            shorten_path();
            reconsume_in(State::Path);
        }
        return {};
    }

    Status relative_slash(int c)
    {
        if (m_url.is_special() && (c == '/' || c == '\\')) {
            go(State::SpecialAuthorityIgnoreSlashes);
        } else if (c == '/') {
            go(State::Authority);
        } else {
            copy_authority_from_base();
            reconsume_in(State::Path);
        }
        return {};
    }

    void copy_authority_from_base()
    {
        m_url.m_username = m_base->m_username;
        m_url.m_password = m_base->m_password;
        m_url.m_host = m_base->m_host;
        m_url.m_port = m_base->m_port;
    }

    // Takes the base's path and query. A "?" or "#" here starts the URL's own query or
    // fragment; any other character begins a path relative to the base's, which the query does
    // not survive, and the answer is true so that the caller trims the path and reads on.
    bool continue_from_base_path(int c)
    {
        m_url.m_path = m_base->m_path;
        m_url.m_query = m_base->m_query;
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            m_url.m_query.reset();
            return true;
        }
        return false;
    }

    // ---- Authority -----------------------------------------------------------------------

    Status special_authority_slashes(int c)
    {
        skip_authority_slashes_or(c, State::SpecialAuthorityIgnoreSlashes);
        return {};
    }

    // Steps over "//" into the authority; anything else is read again in `otherwise`.
    void skip_authority_slashes_or(int c, State otherwise)
    {
        if (c == '/' && remaining().starts_with('/')) {
            go(State::SpecialAuthorityIgnoreSlashes);
            ++m_pointer;
        } else {
            reconsume_in(otherwise);
        }
    }

    Status special_authority_ignore_slashes(int c)
    {
        if (c != '/' && c != '\\') reconsume_in(State::Authority);
        return {};
    }

    // Collects text until the authority ends; each "@" turns what came before it into user
    // name and password, so the last "@" separates the credentials from the host.
    Status authority(int c)
    {
        if (c == '@') {
            if (m_at_sign_seen) m_buffer.insert(0, "%40");
            m_at_sign_seen = true;
            append_credentials(m_buffer);
            m_buffer.clear();
        } else if (ends_authority(c)) {
            if (m_at_sign_seen && m_buffer.empty()) return fail("The URL has credentials but no host.");
            m_pointer -= static_cast<std::ptrdiff_t>(m_buffer.size()) + 1;
            m_buffer.clear();
            go(State::Host);
        } else {
            m_buffer.push_back(static_cast<char>(c));
        }
        return {};
    }

    void append_credentials(std::string_view text)
    {
        for (char ch : text) {
            // The first ":" splits the user name from the password; later colons belong to the
            // password.
            if (ch == ':' && !m_password_token_seen) {
                m_password_token_seen = true;
                continue;
            }
            // The flag persists across "@", so once a ":" has been seen, text before a later "@"
            // also goes to the password.
            std::string& target = m_password_token_seen ? m_url.m_password : m_url.m_username;
            url_detail::append_percent_encoded(target, static_cast<unsigned char>(ch), EncodeSet::Userinfo);
        }
    }

    Status host(int c)
    {
        // Inside brackets a ":" belongs to an IPv6 address: "[::1]:8080" splits at the colon after
        // "]".
        if (c == ':' && !m_inside_brackets) {
            if (m_buffer.empty()) return fail("The URL has a port but no host.");
            if (Status status = take_host(); !status) return status;
            go(State::Port);
        } else if (ends_authority(c)) {
            // The terminator is read again in PathStart.
            --m_pointer;
            // Only special schemes need a non-empty host at this point.
            if (m_url.is_special() && m_buffer.empty()) return fail("The URL has no host.");
            if (Status status = take_host(); !status) return status;
            go(State::PathStart);
        } else {
            if (c == '[') m_inside_brackets = true;
            if (c == ']') m_inside_brackets = false;
            m_buffer.push_back(static_cast<char>(c));
        }
        return {};
    }

    // Parses the buffer as the URL's host and empties the buffer.
    Status take_host()
    {
        // Special and opaque hosts are parsed by different rules in parse_host.
        auto kind = m_url.is_special() ? url_detail::HostKind::Special : url_detail::HostKind::Opaque;
        auto parsed = url_detail::parse_host(m_buffer, kind);
        if (!parsed) return Error{parsed.error()};
        m_url.m_host = std::move(parsed).value();
        m_buffer.clear();
        return {};
    }

    Status port(int c)
    {
        if (url_detail::is_ascii_digit(c)) {
            // Saturate: leading zeros are allowed, so the text may be long.
            constexpr uint32_t kOutOfRange = 65536;
            // Saturating at 65536 keeps the product in range: "99999" ends at 65536 and fails
            // below, while "0000080" reads as 80.
            m_port_value = std::min<uint32_t>(m_port_value * 10 + static_cast<uint32_t>(c - '0'), kOutOfRange);
            m_port_digits_seen = true;
            return {};
        }
        if (!ends_authority(c)) return fail("The URL's port is not a number.");
        if (m_port_digits_seen) {
            if (m_port_value > 65535) return fail("The URL's port is out of range.");
            const SpecialScheme* special = find_special_scheme(m_url.m_scheme);
            auto value = static_cast<uint16_t>(m_port_value);
            if (special && special->default_port == value) {
                m_url.m_port.reset();
            } else {
                m_url.m_port = value;
            }
        }
        reconsume_in(State::PathStart);
        return {};
    }

    // ---- File URLs -----------------------------------------------------------------------

    bool base_is_file() const { return m_base && m_base->m_scheme == "file"; }

    Status file(int c)
    {
        m_url.m_scheme = "file";
        // Sets an empty host that later states may replace.
        m_url.m_host.emplace();
        if (c == '/' || c == '\\') {
            go(State::FileSlash);
            return {};
        }
        if (!base_is_file()) {
            reconsume_in(State::Path);
            return {};
        }
        // Relative to a file base, the base's host is taken, then the path and query are handled
        // as for other schemes.
        m_url.m_host = m_base->m_host;
        if (continue_from_base_path(c)) {
            // A relative path that starts with a drive letter replaces the base's path rather than
            // resolving against it.
            if (!starts_with_windows_drive_letter(rest())) {
                shorten_path();
            } else {
                m_url.m_path.clear();
            }
            reconsume_in(State::Path);
        }
        return {};
    }

    Status file_slash(int c)
    {
        if (c == '/' || c == '\\') {
            go(State::FileHost);
            return {};
        }
        if (base_is_file()) {
            m_url.m_host = m_base->m_host;
            if (!starts_with_windows_drive_letter(rest()) && !m_base->m_path.empty() &&
                is_normalized_windows_drive_letter(m_base->m_path.front())) {
                m_url.m_path.push_back(m_base->m_path.front());
            }
        }
        reconsume_in(State::Path);
        return {};
    }

    Status file_host(int c)
    {
        if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
            m_buffer.push_back(static_cast<char>(c));
            return {};
        }
        --m_pointer;
        if (is_windows_drive_letter(m_buffer)) {
            // "file://C:/x" names a drive, not a host; the buffer becomes the first segment.
            go(State::Path);
        } else if (m_buffer.empty()) {
            m_url.m_host.emplace();
            go(State::PathStart);
        } else {
            if (Status status = take_host(); !status) return status;
            if (m_url.m_host == "localhost") m_url.m_host.emplace();
            go(State::PathStart);
        }
        return {};
    }

    // ---- Path ----------------------------------------------------------------------------

    Status path_start(int c)
    {
        if (m_url.is_special()) {
            go(State::Path);
            // In a special path one leading "/" or "\" is consumed; any other character starts the
            // first segment.
            if (c != '/' && c != '\\') --m_pointer;
        } else if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            go(State::Path);
            if (c != '/') --m_pointer;
        }
        return {};
    }

    Status path(int c)
    {
        if (c != kEof && c != '?' && c != '#' && !is_slash(c)) {
            // Segments are collected already percent-encoded, which is why the dot checks also
            // accept the encoded forms.
            url_detail::append_percent_encoded(m_buffer, static_cast<unsigned char>(c), EncodeSet::Path);
            return {};
        }
        // Any delimiter, the end included, closes the segment.
        end_path_segment(is_slash(c));
        if (c == '?') start_query();
        if (c == '#') start_fragment();
        return {};
    }

    // Appends the buffer as a segment, resolving "." and ".." (also when percent-encoded).
    void end_path_segment(bool followed_by_slash)
    {
        if (is_double_dot_segment(m_buffer)) {
            shorten_path();
            // A ".." at the end leaves an empty last segment so the trailing slash survives:
            // "/a/b/.." gives [a, ""], written "/a/".
            if (!followed_by_slash) m_url.m_path.emplace_back();
        } else if (is_single_dot_segment(m_buffer)) {
            if (!followed_by_slash) m_url.m_path.emplace_back();
        } else {
            if (m_url.m_scheme == "file" && m_url.m_path.empty() && is_windows_drive_letter(m_buffer)) {
                // "C|" as the first segment of a file path is stored as "C:".
                m_buffer[1] = ':';
            }
            m_url.m_path.push_back(std::move(m_buffer));
        }
        m_buffer.clear();
    }

    // Drops the last segment, except that ".." never climbs above a file URL's drive letter.
    void shorten_path()
    {
        auto& segments = m_url.m_path;
        if (m_url.m_scheme == "file" && segments.size() == 1 && is_normalized_windows_drive_letter(segments.front()))
            return;
        if (!segments.empty()) segments.pop_back();
    }

    Status opaque_path(int c)
    {
        // The Scheme state put the single segment in place before entering this state.
        std::string& opaque = m_url.m_path.front();
        if (c == '?') {
            start_query();
        } else if (c == '#') {
            start_fragment();
        } else if (c == ' ') {
            // A space just before the query or fragment is encoded so that it survives when
            // that part is later removed.
            std::string_view after = remaining();
            bool before_suffix = after.starts_with('?') || after.starts_with('#');
            // "mailto:a b" keeps the space, but "mailto:a ?q" writes "a%20" before the query.
            opaque += before_suffix ? "%20" : " ";
        } else if (c != kEof) {
            url_detail::append_percent_encoded(opaque, static_cast<unsigned char>(c), EncodeSet::C0Control);
        }
        return {};
    }

    // ---- Query and fragment --------------------------------------------------------------

    void start_query()
    {
        m_url.m_query.emplace();
        go(State::Query);
    }

    void start_fragment()
    {
        m_url.m_fragment.emplace();
        go(State::Fragment);
    }

    Status query(int c)
    {
        if (c == '#') {
            start_fragment();
        } else if (c != kEof) {
            // Special and non-special queries use different encode sets.
            EncodeSet set = m_url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query;
            url_detail::append_percent_encoded(*m_url.m_query, static_cast<unsigned char>(c), set);
        }
        return {};
    }

    Status fragment(int c)
    {
        if (c != kEof)
            url_detail::append_percent_encoded(*m_url.m_fragment, static_cast<unsigned char>(c), EncodeSet::Fragment);
        return {};
    }

    std::string m_input;
    const Url* m_base;
    Url m_url;
    State m_state = State::SchemeStart;
    // Signed because reconsuming at the first byte, or restarting the scheme, sets it to -1.
    std::ptrdiff_t m_pointer = 0;
    std::string m_buffer;
    // Whether an "@" has been seen in the authority; it decides whether an empty host is an error.
    bool m_at_sign_seen = false;
    bool m_inside_brackets = false;
    bool m_password_token_seen = false;
    // The port digits read so far, saturated at 65536.
    uint32_t m_port_value = 0;
    bool m_port_digits_seen = false;
};

// Without a base only absolute URLs parse.
Result<Url> parse_url(std::string_view input) { return UrlParser(input, nullptr).run(); }

Result<Url> parse_url(std::string_view input, const Url& base) { return UrlParser(input, &base).run(); }

// ---- Serialisation ----------------------------------------------------------------------

bool Url::is_special() const { return find_special_scheme(m_scheme) != nullptr; }

std::string Url::href() const
{
    // The scheme, then "//" and the authority when there is a host, then the path; a present but
    // empty query or fragment still writes "?" or "#".
    std::string out = m_scheme + ":";
    if (m_host) {
        out += "//";
        if (includes_credentials()) {
            out += m_username;
            if (!m_password.empty()) out += ":" + m_password;
            out += "@";
        }
        // host() includes a stored port.
        out += host();
    } else if (!m_opaque_path && m_path.size() > 1 && m_path.front().empty()) {
        // Without this, "web+demo:/.//not-a-host/" would read back with a host.
        out += "/.";
    }
    out += pathname();
    if (m_query) out += "?" + *m_query;
    if (m_fragment) out += "#" + *m_fragment;
    return out;
}

std::string Url::origin() const
{
    if (m_scheme == "blob") {
        // A blob URL belongs to the origin of the http(s) URL it wraps.
        auto inner = parse_url(pathname());
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https")) return inner->origin();
        return "null";
    }
    // File URLs and non-special schemes have an opaque origin, written "null".
    if (!is_special() || m_scheme == "file") return "null";
    return m_scheme + "://" + host();
}

std::string Url::protocol() const { return m_scheme + ":"; }

std::string Url::host() const
{
    if (!m_host) return {};
    if (!m_port) return *m_host;
    return *m_host + ":" + std::to_string(*m_port);
}

std::string Url::hostname() const { return m_host.value_or(std::string()); }

std::string Url::port() const { return m_port ? std::to_string(*m_port) : std::string(); }

std::string Url::pathname() const { return serialize_path(m_path, m_opaque_path); }

std::string Url::search() const { return m_query && !m_query->empty() ? "?" + *m_query : std::string(); }

std::string Url::hash() const { return m_fragment && !m_fragment->empty() ? "#" + *m_fragment : std::string(); }

} // namespace tovan
