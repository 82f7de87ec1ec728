/*
 * A typed-test driver for the backend contract on the GTK backend. make_backend creates the
 * backend, hands ownership to the caller and keeps a raw pointer, so it must run first and that
 * backend must outlive every later call. Every page action goes through run, which runs an async
 * script body in the labelled window's web view with named string arguments and returns its JSON
 * result. Helpers that find no native window or value answer with an empty string instead of
 * failing.
 */
#pragma once

// Drives the GTK backend's real pages for the backend contract and the GTK tests: the page does
// what the contract asks of it, through the web engine.

#include "../backend_contract.h"
#include "framework/gtk/gtk_backend.h"
#include "gtk_test_support.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tovan::contract {

// Each method answers one of the contract's questions about a page through the real engine instead
// of a simulated one.
class GtkDriver {
public:
    static bool available() { return test::gtk_ready(); }

    std::unique_ptr<Backend> make_backend()
    {
        Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create({.ephemeral_web_data = true});
        EXPECT_TRUE(backend) << backend.error();
        if (!backend) return nullptr;
        // Taken before the unique_ptr is moved out to the caller, so backend() and the page
        // methods can still reach it. It is non-owning: it dangles once the app that took the
        // backend is gone.
        m_backend = backend->get();
        return std::move(backend).value();
    }

    GtkBackend& backend() const { return *m_backend; }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        return test::pump_until(done, limit);
    }

    // The engine loads pages by itself.
    void page_loads(const std::string&) {}

    void page_navigates(const std::string& label, const std::string& url)
    {
        // Later, so that the call returns before the page goes away.
        Result<nlohmann::json> ran =
            run(label, "setTimeout(() => { location.href = url; }); return true;", {{"url", url}});
        EXPECT_TRUE(ran) << ran.error();
    }

    void page_opens_window(const std::string& label, const std::string& url)
    {
        Result<nlohmann::json> ran =
            run(label, "setTimeout(() => { window.open(url); }); return true;", {{"url", url}});
        EXPECT_TRUE(ran) << ran.error();
    }

    Result<PageReply> page_calls(const std::string& label, const std::string& name, const nlohmann::json& args)
    {
        Result<nlohmann::json> outcome = run(label,
                                             "try { return { ok: await window.tovanInvoke(name, JSON.parse(args)) }; }"
                                             " catch (error) { return { err: error }; }",
                                             {{"name", name}, {"args", args.dump()}});
        if (!outcome) return fail(outcome.error());
        // The presence of the "ok" key, not its value, decides: a resolved null is still Resolved.
        if (outcome->contains("ok")) return PageReply{PageReplyKind::Resolved, (*outcome)["ok"]};
        return PageReply{PageReplyKind::Rejected, (*outcome)["err"]};
    }

    Result<std::vector<std::string>> marks(const std::string& label)
    {
        // The "|| []" gives an empty list when the page never set any marks.
        Result<nlohmann::json> marks = run(label, "return window.contractMarks || [];", {});
        if (!marks) return fail(marks.error());
        return marks->get<std::vector<std::string>>();
    }

    Result<ServedAsset> page_fetches(const std::string& label, const std::string& path)
    {
        Result<nlohmann::json> fetched = run(label,
                                             "const response = await fetch(path);"
                                             "return { type: response.headers.get('content-type'),"
                                             "         policy: response.headers.get('content-security-policy'),"
                                             "         body: await response.text() };",
                                             {{"path", path}});
        if (!fetched) return fail(fetched.error());
        ServedAsset asset;
        std::string body = (*fetched)["body"].get<std::string>();
        // The body comes back as text and is copied byte for byte from it.
        asset.bytes.assign(body.begin(), body.end());
        // A missing header arrives as JSON null and becomes an empty string; the same holds for
        // the policy below.
        asset.mime_type = (*fetched)["type"].is_string() ? (*fetched)["type"].get<std::string>() : "";
        asset.content_security_policy = (*fetched)["policy"].is_string() ? (*fetched)["policy"].get<std::string>() : "";
        return asset;
    }

    std::string native_title(const std::string& label)
    {
        GtkWidget* window = m_backend->native_window(label);
        // An unknown label or an untitled window both yield an empty string.
        const char* title = window ? gtk_window_get_title(GTK_WINDOW(window)) : nullptr;
        return title ? title : "";
    }

    void web_process_ends(const std::string& label)
    {
        webkit_web_view_terminate_web_process(m_backend->native_web_view(label));
    }

    Result<nlohmann::json> run(const std::string& label, const std::string& body,
                               const std::map<std::string, std::string>& arguments)
    {
        // The view is looked up by label on every call, so a window closed since an earlier call
        // is looked up afresh.
        return test::call_in_page(m_backend->native_web_view(label), body, arguments);
    }

private:
    GtkBackend* m_backend = nullptr;
};

} // namespace tovan::contract
