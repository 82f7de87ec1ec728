/*
 * Builds the framework's permission manifests, resolves a capability's permission identifiers into
 * entries, and merges the commands those entries allow or deny into a grant table.
 * PermissionAuthority keeps the manifests and table under one mutex and checks every page call
 * against the table. A call's window label and CallContext select the matching grants, and any
 * matching deny grant overrides the allow grants. Capabilities are resolved in full before the
 * table changes, so a capability that fails to resolve adds nothing.
 */
#include "framework/acl.h"

#include "base/url.h"
#include "framework/assets.h"

#include <algorithm>
#include <set>
#include <utility>

namespace tovan {

namespace {

// Only '_' is rewritten, so "set_as_app_menu" gives "set-as-app-menu".
std::string dashed(std::string_view command)
{
    std::string name(command);
    std::ranges::replace(name, '_', '-');
    return name;
}

// The framework's page commands by module, each "plugin:<module>|<command>".
struct CoreModule {
    std::string_view name;
    std::vector<std::string_view> commands;
};

// Built once on first use and shared by every later call; core_module_manifest turns each module
// into one manifest.
const std::vector<CoreModule>& core_modules()
{
    static const std::vector<CoreModule> modules = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "framework_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    return modules;
}

constexpr std::string_view DEFAULT_SET = "default";

// Every command of a core module is allowed by "allow-<command>", and its default set holds
// all of them.
PermissionManifest core_module_manifest(const CoreModule& module)
{
    PermissionManifest manifest;
    PermissionSet defaults{std::string(DEFAULT_SET), {}};
    for (std::string_view command : module.commands) {
        PermissionEntry entry;
        // For example, module "menu" with command "set_text" gives the entry "allow-set-text",
        // which allows "plugin:menu|set_text".
        entry.identifier = "allow-" + dashed(command);
        entry.commands_allowed.push_back("plugin:" + std::string(module.name) + "|" + std::string(command));
        defaults.permissions.push_back(entry.identifier);
        manifest.permissions.emplace(entry.identifier, std::move(entry));
    }
    // The default set lists every entry in the module's command order, so "core:menu:default"
    // grants all menu commands.
    manifest.default_set = std::move(defaults);
    return manifest;
}

// The order of the core default set is the order in which the commands are granted.
constexpr std::string_view CORE_DEFAULT_ORDER[] = {"path",  "event",     "window", "webview", "app",
                                                   "image", "resources", "menu",   "tray"};

// Holds no entries of its own. Its default set only names each module's default set, in
// CORE_DEFAULT_ORDER, so "core:default" reaches every core command through a second level of
// resolution.
PermissionManifest core_manifest()
{
    PermissionManifest manifest;
    PermissionSet defaults{std::string(DEFAULT_SET), {}};
    for (std::string_view module : CORE_DEFAULT_ORDER)
        defaults.permissions.push_back("core:" + std::string(module) + ":default");
    manifest.default_set = std::move(defaults);
    return manifest;
}

// Collects pointers into the manifests it was given, so those manifests must outlive the resolver
// and stay unchanged while its entries are read. One resolver serves one capability, and its
// entries accumulate across resolve calls.
class Resolver {
public:
    Resolver(const PermissionManifests& manifests, std::string_view capability)
        : m_manifests(manifests), m_capability(capability)
    {}

    // Resolves one identifier the capability names, with every set in it.
    Status resolve(std::string_view identifier)
    {
        // Kept only for the nesting error, which names the identifier the capability wrote and not
        // the nested member that overflowed.
        m_top = identifier;
        return resolve(identifier, APP_MANIFEST, 0);
    }

    const std::vector<const PermissionEntry*>& entries() const { return m_entries; }

private:
    Status resolve(std::string_view identifier, std::string_view home_manifest, int depth)
    {
        // Sets may name sets; a cycle would otherwise never end.
        constexpr int MAX_DEPTH = 8;
        // Depths 0 through 8 are followed, and a ninth level of nesting fails. A set that names
        // itself therefore stops with this error instead of recursing forever.
        if (depth > MAX_DEPTH)
            return fail("Capability " + std::string(m_capability) + " names the permission " + std::string(m_top) +
                        ", whose sets nest too deeply");
        // The split is at the last ':': "core:path:default" gives manifest "core:path" and name
        // "default". Without a colon, the home manifest is used: APP_MANIFEST at the top level,
        // and the enclosing set's manifest inside a set.
        std::size_t colon = identifier.rfind(':');
        std::string_view manifest_name = colon == std::string_view::npos ? home_manifest : identifier.substr(0, colon);
        std::string_view name = colon == std::string_view::npos ? identifier : identifier.substr(colon + 1);

        auto manifest = m_manifests.find(manifest_name);
        if (manifest == m_manifests.end()) return unknown(identifier);
        const PermissionManifest& found = manifest->second;
        // An entry with the name wins over a set with the same name, and the default set is tried
        // before the named sets.
        if (auto entry = found.permissions.find(name); entry != found.permissions.end()) {
            // The same entry can be added more than once; add_grants ignores repeats per command.
            m_entries.push_back(&entry->second);
            return {};
        }
        const PermissionSet* set = nullptr;
        if (found.default_set && found.default_set->identifier == name)
            set = &*found.default_set;
        else if (auto named = found.sets.find(name); named != found.sets.end())
            set = &named->second;
        if (!set) return unknown(identifier);
        for (const auto& member : set->permissions) {
            // The first failing member ends resolution. Entries already collected stay in the
            // resolver, but merge_capability discards them by returning before it touches the
            // table.
            if (auto status = resolve(member, manifest_name, depth + 1); !status) return status;
        }
        return {};
    }

    Error unknown(std::string_view identifier) const
    {
        return fail("Capability " + std::string(m_capability) + " names the unknown permission " +
                    std::string(identifier));
    }

    const PermissionManifests& m_manifests;
    std::string_view m_capability;
    std::string_view m_top;
    std::vector<const PermissionEntry*> m_entries;
};

// The grants are built before any permission is resolved. A local grant comes first, then one
// grant per URL pattern, and every grant carries the capability's windows and no web-view labels.
Result<std::vector<CommandGrant>> capability_grants(const Capability& capability)
{
    const std::string& id = capability.identifier;
    if (capability.windows.empty()) return fail("Capability " + id + " names no window");
    if (!capability.local && capability.remote_urls.empty())
        return fail("Capability " + id + " grants neither built-in pages nor remote pages");
    std::vector<CommandGrant> grants;
    if (capability.local) grants.push_back(CommandGrant{capability.windows, {}, std::nullopt});
    for (const auto& url : capability.remote_urls) {
        auto pattern = RemoteUrlPattern::parse(url);
        if (!pattern) return fail("Capability " + id + " has an invalid remote URL pattern: " + pattern.error());
        grants.push_back(CommandGrant{capability.windows, {}, std::move(*pattern)});
    }
    return grants;
}

// Appends grants for each command once, in the order the entries name them.
void add_grants(std::map<std::string, std::vector<CommandGrant>, std::less<>>& map,
                const std::vector<std::string>& commands, const std::vector<CommandGrant>& grants,
                std::set<std::string, std::less<>>& done)
{
    for (const auto& command : commands) {
        // done is separate for allow and deny and lives for one capability only, so a second
        // capability naming the same command still appends its own grants.
        if (!done.insert(command).second) continue;
        // operator[] creates the command's list the first time the command is seen.
        auto& list = map[command];
        list.insert(list.end(), grants.begin(), grants.end());
    }
}

bool label_matches(const std::vector<std::string>& labels, std::string_view label)
{
    return std::ranges::find(labels, label) != labels.end();
}

bool grant_matches(const CommandGrant& grant, std::string_view window_label, const CallContext& context,
                   const Url* page)
{
    // A grant lists window and web-view labels separately, and either list may name the caller's
    // label.
    if (!label_matches(grant.windows, window_label) && !label_matches(grant.webviews, window_label)) return false;
    // A local grant matches only local calls, and a remote grant matches only remote calls whose
    // URL parsed and fits the pattern; a remote context with an unparseable URL never matches.
    if (!grant.remote) return context.is_local();
    return !context.is_local() && page && grant.remote->matches(*page);
}

bool any_grant_matches(const std::map<std::string, std::vector<CommandGrant>, std::less<>>& map,
                       std::string_view command, std::string_view window_label, const CallContext& context,
                       const Url* page)
{
    auto found = map.find(command);
    if (found == map.end()) return false;
    return std::ranges::any_of(
        found->second, [&](const CommandGrant& grant) { return grant_matches(grant, window_label, context, page); });
}

} // namespace

CommandPermissions command_permission_entries(std::string_view command)
{
    std::string name = dashed(command);
    CommandPermissions permissions;
    permissions.allow.identifier = "allow-" + name;
    permissions.allow.commands_allowed.emplace_back(command);
    permissions.deny.identifier = "deny-" + name;
    permissions.deny.commands_denied.emplace_back(command);
    return permissions;
}

// The three facility manifests have neither entries nor sets, so any identifier that names one of
// them resolves as unknown.
PermissionManifests framework_manifests()
{
    PermissionManifests manifests;
    manifests.emplace("core", core_manifest());
    for (const auto& module : core_modules())
        manifests.emplace("core:" + std::string(module.name), core_module_manifest(module));
    for (auto facility : {"global-shortcut", "notification", "updater"})
        manifests.emplace(facility, PermissionManifest{});
    return manifests;
}

Result<RemoteUrlPattern> RemoteUrlPattern::parse(std::string_view pattern)
{
    constexpr std::string_view ANY_PATH = "/*";
    auto url = parse_url(pattern);
    if (!url) return fail(std::string(pattern) + " is not a URL");
    if (url->scheme() != "http" && url->scheme() != "https")
        return fail(std::string(pattern) + " is not an http or https pattern");
    if (!url->username().empty() || !url->password().empty())
        return fail(std::string(pattern) + " carries a user name or password");
    if (url->pathname() != ANY_PATH || url->query() || !url->hash().empty())
        return fail(std::string(pattern) + " does not end in the path /*");

    RemoteUrlPattern parsed;
    parsed.m_text = std::string(pattern);
    parsed.m_scheme = url->scheme();
    parsed.m_host = url->hostname();
    // The port is stored as the parser reports it and compared the same way in matches.
    parsed.m_port = url->port_number();
    return parsed;
}

bool RemoteUrlPattern::matches(const Url& page) const
{
    return page.scheme() == m_scheme && page.hostname() == m_host && page.port_number() == m_port &&
           page.username().empty() && page.password().empty();
}

CallContext::CallContext(bool local, std::string page_url, std::shared_ptr<const Url> page)
    : m_local(local), m_page_url(std::move(page_url)), m_page(std::move(page))
{}

CallContext CallContext::local() { return CallContext(true, {}, nullptr); }

// page stays null when the text does not parse, which leaves the context unable to match any
// remote grant.
CallContext CallContext::remote(std::string page_url)
{
    std::shared_ptr<const Url> page;
    if (auto parsed = parse_url(page_url)) page = std::make_shared<const Url>(std::move(*parsed));
    return CallContext(false, std::move(page_url), std::move(page));
}

CallContext CallContext::for_page(std::string_view page_url)
{
    auto url = parse_url(page_url);
    std::shared_ptr<const Url> page;
    if (url) page = std::make_shared<const Url>(std::move(*url));
    // An unparseable URL is treated as remote, never local.
    bool local = page && is_app_asset_url(*page);
    return CallContext(local, std::string(page_url), std::move(page));
}

Status merge_capability(CommandGrantTable& table, const PermissionManifests& manifests, const Capability& capability)
{
    auto grants = capability_grants(capability);
    if (!grants) return Error{grants.error()};
    Resolver resolver(manifests, capability.identifier);
    for (const auto& permission : capability.permissions) {
        // Every permission is resolved before the table is written, which keeps the table
        // unchanged when any identifier fails.
        if (auto status = resolver.resolve(permission); !status) return status;
    }
    std::set<std::string, std::less<>> allowed;
    std::set<std::string, std::less<>> denied;
    for (const PermissionEntry* entry : resolver.entries()) {
        add_grants(table.allow, entry->commands_allowed, *grants, allowed);
        add_grants(table.deny, entry->commands_denied, *grants, denied);
    }
    return {};
}

PermissionAuthority::PermissionAuthority(PermissionManifests manifests, CommandGrantTable table)
    : m_manifests(std::move(manifests)), m_table(std::move(table))
{}

Status PermissionAuthority::check(std::string_view command, std::string_view window_label,
                                  const CallContext& context) const
{
    // Local calls compare no URL, and for remote calls the pointer may be null when the page URL
    // did not parse.
    const Url* page_url = context.is_local() ? nullptr : context.page();
    {
        std::lock_guard lock(m_mutex);
        // Deny is checked first and wins: a command with both a matching deny grant and a matching
        // allow grant is refused.
        bool denied = any_grant_matches(m_table.deny, command, window_label, context, page_url);
        if (!denied && any_grant_matches(m_table.allow, command, window_label, context, page_url)) return {};
    }
    return fail("Command " + std::string(command) + " not allowed by ACL");
}

// The lock covers the whole merge, so a concurrent check sees the table either entirely before or
// entirely after the capability.
Status PermissionAuthority::add_capability(const Capability& capability)
{
    std::lock_guard lock(m_mutex);
    return merge_capability(m_table, m_manifests, capability);
}

// Returns a copy taken under the lock, which the caller may read without holding it.
CommandGrantTable PermissionAuthority::table() const
{
    std::lock_guard lock(m_mutex);
    return m_table;
}

} // namespace tovan
