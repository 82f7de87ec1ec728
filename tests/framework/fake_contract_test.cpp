// The backend contract on the fake backend. The fake has no web engine, so this driver plays the
// page: it fires the loads, navigations, window requests and calls a page would make.

#include "backend_contract.h"
#include "framework/fake/fake_backend.h"

namespace tovan::contract {
namespace {

// Plays the page for the backend contract suite on the fake; make_backend must run first, since
// every other method goes through the kept fake pointer.
class FakeDriver {
public:
    static bool available() { return true; }

    std::unique_ptr<Backend> make_backend()
    {
        auto backend = std::make_unique<FakeBackend>();
        m_fake = backend.get();
        return backend;
    }

    bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
    {
        return m_fake->pump_until(done, limit);
    }

    // A page load is played as a Started phase followed by a Finished phase.
    void page_loads(const std::string& label)
    {
        m_fake->load_page(label, PageLoadPhase::Started);
        m_fake->load_page(label, PageLoadPhase::Finished);
    }

    void page_navigates(const std::string& label, const std::string& url) { m_fake->page_navigates(label, url); }

    void page_opens_window(const std::string& label, const std::string& url) { m_fake->page_opens_window(label, url); }

    Result<PageReply> page_calls(const std::string& label, const std::string& name, nlohmann::json args)
    {
        // The call is made from the window's current URL, with the arguments wrapped as JSON
        // CommandArgs.
        return m_fake->call_command(label, m_fake->window(label).url, name, CommandArgs::from_json(std::move(args)));
    }

    // Collects marks in script order: each script that starts with MARK_PREFIX and ends with ")"
    // holds a JSON string between them, which is parsed; other scripts are skipped.
    Result<std::vector<std::string>> marks(const std::string& label)
    {
        std::vector<std::string> marks;
        for (const std::string& script : m_fake->window(label).scripts) {
            if (!script.starts_with(MARK_PREFIX) || !script.ends_with(")")) continue;
            std::string_view mark(script);
            mark = mark.substr(MARK_PREFIX.size(), mark.size() - MARK_PREFIX.size() - 1);
            marks.push_back(nlohmann::json::parse(mark).get<std::string>());
        }
        return marks;
    }

    // The label is ignored; assets are requested from the fake as a whole.
    Result<ServedAsset> page_fetches(const std::string&, const std::string& path)
    {
        return m_fake->request_asset(path);
    }

    std::string native_title(const std::string& label) { return m_fake->window(label).spec.config.title; }

    void web_process_ends(const std::string& label)
    {
        // The web process is always ended as EndedByApplication here.
        m_fake->web_process_ends(label, WebProcessEnd::EndedByApplication);
    }

private:
    FakeBackend* m_fake = nullptr;
};

// Runs every BackendContract test with FakeDriver as its driver.
INSTANTIATE_TYPED_TEST_SUITE_P(Fake, BackendContract, FakeDriver);

} // namespace
} // namespace tovan::contract
