#pragma once

// One GTK window with its WebKit web view. Internal to src/framework/gtk.

#include "framework/gtk/gobject_ref.h"
#include "framework/gtk/gtk_state.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// The configuration a page's request for a new window carries to the window built for it.
class GtkWebViewOpener final : public WebViewOpener {
public:
    GtkWebViewOpener(std::string label, WebKitWebView* view);
    const std::string& opener_label() const override { return m_label; }
    WebKitWebView* view() const { return m_view.get(); }

private:
    std::string m_label;
    GObjectRef<WebKitWebView> m_view;
};

class GtkWebWindow final : public BackendWindow {
public:
    static Result<std::unique_ptr<GtkWebWindow>> create(GtkBackend::State& state, const WindowSpec& spec);
    ~GtkWebWindow() override;
    GtkWebWindow(const GtkWebWindow&) = delete;
    GtkWebWindow& operator=(const GtkWebWindow&) = delete;

    GtkWidget* window() const { return m_window.get(); }
    WebKitWebView* web_view() const { return m_view.get(); }
    const std::string& label() const { return m_label; }

    Status show() override;
    Status hide() override;
    Status unminimize() override;
    Status set_focus() override;
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_focused() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Result<PhysicalSize> outer_size() override;
    Result<PhysicalSize> inner_size() override;
    Status set_size(PhysicalSize size) override;
    Status set_position(PhysicalPosition position) override;
    Result<double> scale_factor() override;
    Result<Theme> theme() override;
    Status set_theme(std::optional<Theme> theme) override;
    Status set_badge_count(std::optional<int64_t> count) override;
    Result<std::string> url() override;
    Status navigate(const std::string& url) override;
    Status eval(const std::string& script) override;

    // The predefined items of the application menu act on the window that has the focus.
    void run_predefined(PredefinedItem item);

    // The handler of a content manager's bridge messages; finds the window by the message's
    // token, among the windows of that content manager. `router` is a std::shared_ptr<BridgeRouter>*.
    static gboolean route_bridge_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                         gpointer router);

private:
    GtkWebWindow(GtkBackend::State& state, std::string label);

    void build_web_view(const WindowSpec& spec);
    void build_window(const WindowSpec& spec);
    void connect_signals();
    void add_menu_bar(GtkWidget* box);

    // Signal handlers.
    bool decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
    // Page and MaybeFrame go to the core as such; the others are decided here.
    enum class FrameRule { Page, MaybeFrame, Load, Refuse };
    // Records a load the navigation handler allowed, so that its decision is not asked again.
    void approve_navigation(const std::string& url);
    FrameRule frame_rule(WebKitNavigationAction* action, const std::string& url);
    GtkWidget* create_related_view(WebKitNavigationAction* action);
    void drop_data_received(GdkDragContext* context, GtkSelectionData* data);
    void apply_requested_geometry();
    void load_changed(WebKitLoadEvent event);
    void uri_changed();
    void call_received(std::string_view call, PageReplySink reply);
    // Gives the document that has just committed a bridge token of its own.
    void give_document_token();
    void web_process_terminated(WebKitWebProcessTerminationReason reason);
    void focus_changed(bool focused);
    void configured();
    void state_changed(GdkEventWindowState* event);
    void close_requested();

    PhysicalSize current_inner_size() const;
    PhysicalSize current_outer_size() const;
    // What the window manager's frame adds around the window; none without a window manager.
    PhysicalSize frame_size() const;

    GtkBackend::State& m_state;
    std::string m_label;
    GObjectRef<GtkWidget> m_window;
    GObjectRef<WebKitWebView> m_view;
    // The bridge's script and message handler. A page's new window shares its opener's: WebKit
    // gives the new page the opener's content whatever the new view is built with.
    GObjectRef<WebKitUserContentManager> m_content;
    std::string m_bridge_token;
    GObjectRef<GtkAccelGroup> m_accelerators;

    // The URL of the document the page shows: it follows committed loads and same-document
    // changes, never a navigation that has only started, so a page about to be replaced
    // cannot call commands in the name of the page that replaces it.
    std::string m_document_url = "about:blank";
    bool m_load_failed = false;
    // The loads the navigation handler already allowed (the first page, navigate() requests),
    // oldest first; their decisions are not asked again. A later load may be asked for before
    // the engine decides on an earlier one, so each waits for its own decision.
    std::vector<std::string> m_approved_navigations;
    PhysicalSize m_reported_size;
    bool m_minimized = false;
    // The URL of the last navigation allowed, for the load-started event: until the new page
    // commits, the engine still names the old one.
    std::string m_allowed_navigation;
    // The site (scheme, host, port) of the last navigation the handler allowed.
    std::string m_allowed_site;
    // Built for a page's request: WebKit loads the page itself once the view is handed over.
    bool m_opened_by_page = false;
    WebKitWebView* m_opener_view = nullptr;
    // A window a page opened, until its first document commits: its first navigation is the
    // page's request.
    bool m_awaiting_first_page = false;
    // With native drop handling off, what the current drag carries; the engine would open it.
    bool m_drops_navigate = true;
    GdkDragContext* m_drop_context = nullptr;
    std::set<std::string> m_dropped_urls;
};

} // namespace tovan
