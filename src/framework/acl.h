#pragma once

// Which page may call which command.
//
// Permissions are declared in manifests: a manifest maps permission identifiers to entries
// that allow or deny commands, and may group identifiers into sets (its default set among
// them). A capability grants permissions to windows, either for their built-in pages (local)
// or for remote pages whose URL matches a pattern. Capabilities resolve into the
// CommandGrantTable, which the PermissionAuthority consults for every page call.
//
// Permission identifiers are written "<manifest>:<permission>", split at the last ':', so
// "core:path:default" is the permission (or set) "default" of the manifest "core:path". An
// identifier without ':' belongs to the application's own manifest "__app-acl__"
// ("allow-tovan-notify"). Inside a set, an identifier without ':' belongs to the set's own
// manifest. The name of a manifest's default set stands for that set.
//
// Command names are the application's own names ("tovan_notify") and, for the framework's
// commands, "plugin:<module>|<command>".

#include "base/result.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

class Url;

inline constexpr std::string_view APP_MANIFEST = "__app-acl__";

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> commands_allowed;
    std::vector<std::string> commands_denied;
};

struct PermissionSet {
    std::string identifier;
    std::vector<std::string> permissions; // permission or set identifiers
};

struct PermissionManifest {
    std::map<std::string, PermissionEntry, std::less<>> permissions;
    std::optional<PermissionSet> default_set;
    std::map<std::string, PermissionSet, std::less<>> sets;
};

using PermissionManifests = std::map<std::string, PermissionManifest, std::less<>>;

// The allow and deny entries of one command: "allow-<name>" and "deny-<name>", where <name>
// is the command name with every '_' written as '-' ("tovan_voice_model_get" gives
// "allow-tovan-voice-model-get"). Each allows or denies exactly that command.
struct CommandPermissions {
    PermissionEntry allow;
    PermissionEntry deny;
};
CommandPermissions command_permission_entries(std::string_view command);

// The framework's own manifests: "core" (whose default set names the default sets of the
// "core:<module>" manifests), "core:app", "core:event", "core:image", "core:menu",
// "core:path", "core:resources", "core:tray", "core:webview", "core:window", and the
// "global-shortcut", "notification" and "updater" manifests. The facilities behind the last
// three are driven from native code only, so those manifests declare no page command.
PermissionManifests framework_manifests();

// A remote page pattern "<scheme>://<host>[:<port>]/*" with scheme http or https. A page URL
// matches when its scheme, host and port are the pattern's, whatever its path, query and
// fragment. Both sides go through the URL parser, so host spellings that name the same host
// agree ("LOCALHOST", "127.1"), and a URL with a user name or password never matches: the
// pages a pattern admits carry none, and credentials in front of a host are a classic way to
// make one host look like another.
class RemoteUrlPattern {
public:
    static Result<RemoteUrlPattern> parse(std::string_view pattern);

    bool matches(const Url& page) const;
    const std::string& text() const { return m_text; }

private:
    RemoteUrlPattern() = default;

    std::string m_text;
    std::string m_scheme;
    std::string m_host;
    std::optional<std::uint16_t> m_port;
};

// One resolved grant. Window and web-view labels are matched exactly; the caller's label is
// the label of its window, and a web view carries its window's label. No command of this
// framework reads a scope, so grants carry none.
struct CommandGrant {
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
    std::optional<RemoteUrlPattern> remote; // none: the built-in pages (local)
};

struct CommandGrantTable {
    std::map<std::string, std::vector<CommandGrant>, std::less<>> allow;
    std::map<std::string, std::vector<CommandGrant>, std::less<>> deny;
};

// Where a call comes from: one of the built-in pages (local), or a remote page with its URL.
class CallContext {
public:
    static CallContext local();
    static CallContext remote(std::string page_url);
    // Local when the URL is on the framework's asset origin, remote with that URL otherwise.
    static CallContext for_page(std::string_view page_url);

    bool is_local() const { return m_local; }
    const std::string& page_url() const { return m_page_url; }
    // The page's URL as parsed once when the context was made; none when the text is no URL,
    // and for `local()`, which names no page.
    const Url* page() const { return m_page.get(); }
    // The same, for holders that outlive the context. The value never changes, so it may be
    // shared between threads.
    const std::shared_ptr<const Url>& shared_page() const { return m_page; }

private:
    CallContext(bool local, std::string page_url, std::shared_ptr<const Url> page);

    bool m_local;
    std::string m_page_url;
    std::shared_ptr<const Url> m_page;
};

// Permissions granted to windows, for their built-in pages (local) and/or for remote pages
// matching one of the URL patterns.
struct Capability {
    std::string identifier;
    std::vector<std::string> windows;
    std::vector<std::string> remote_urls;
    bool local = false;
    std::vector<std::string> permissions;
};

// Resolves the capability against the manifests and appends its grants to the table: for
// each command, in the order the permissions name them, a local grant first (when the local
// flag is set), then one grant per URL pattern. Denied commands go to the deny map the same
// way. A capability with an unknown permission, no window, no page context or an invalid
// pattern is an error, and then the table is left as it was.
Status merge_capability(CommandGrantTable& table, const PermissionManifests& manifests, const Capability& capability);

// The manifests and the table of a running application, behind one lock. Any thread may call.
// The lock is held through a whole check or merge rather than for a copy: both are short walks
// over this object's own data that call out to nothing, and copying the table for every page
// call would cost more than the wait.
class PermissionAuthority {
public:
    PermissionAuthority(PermissionManifests manifests, CommandGrantTable table);

    PermissionAuthority(const PermissionAuthority&) = delete;
    PermissionAuthority& operator=(const PermissionAuthority&) = delete;

    // Whether a window's page may call a command. The name is taken exactly as sent. A call
    // is allowed when an allow grant matches it and no deny grant does; otherwise the answer
    // is the failure "Command <name> not allowed by ACL".
    Status check(std::string_view command, std::string_view window_label, const CallContext& context) const;

    // Merges a capability into the table (see merge_capability).
    Status add_capability(const Capability& capability);

    CommandGrantTable table() const;

private:
    mutable std::mutex m_mutex;
    PermissionManifests m_manifests;
    CommandGrantTable m_table;
};

} // namespace tovan
