#pragma once

// What the updater's tests need from outside: minisign keys and signatures made by the real
// minisign tool, a test certificate authority with a certificate for 127.0.0.1 made by openssl,
// and a loopback HTTPS server (Node.js) that serves files well and badly. Every wait is bounded.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"

namespace tovan::testing {

inline constexpr auto tool_time_limit = std::chrono::seconds(60);

// Runs a tool to its end (at most the time limit) with standard input from the null device.
inline Status run_tool(const std::string& program, std::vector<std::string> arguments,
                       std::vector<EnvironmentChange> environment = {})
{
    ProcessOptions options;
    options.program = program;
    options.arguments = std::move(arguments);
    options.environment = std::move(environment);
    Result<Process> child = Process::spawn(options);
    if (!child) return fail(program + ": " + child.error());
    auto waited = child->wait_until(std::chrono::steady_clock::now() + tool_time_limit);
    if (!waited || !*waited) {
        (void)child->kill(SIGKILL);
        (void)child->wait();
        return fail(program + " did not finish");
    }
    if (!(*waited)->success()) return fail(program + " failed: " + (*waited)->to_string());
    return {};
}

// Makes `program`, a build of this program, say the version `to` in place of `from`. The program
// holds its version once, as a NUL-terminated string in its read-only data; the copy says the
// other version there, in the same number of bytes, so nothing else in the file moves. A test
// that needs a newer release then needs no second build.
inline Status patch_version(const std::filesystem::path& program, const std::string& from, const std::string& to)
{
    if (from.size() != to.size()) return fail("the versions differ in length");
    Result<std::string> bytes = read_file(program);
    if (!bytes) return fail(bytes.error());
    const std::string needle = std::string(1, '\0') + from + std::string(1, '\0');
    std::size_t at = bytes->find(needle);
    if (at == std::string::npos) return fail("the program does not hold its version text");
    if (bytes->find(needle, at + 1) != std::string::npos) return fail("the program holds its version text twice");
    if (bytes->find(std::string(1, '\0') + to + std::string(1, '\0')) != std::string::npos)
        return fail("the program already holds the other version text");
    bytes->replace(at + 1, to.size(), to);
    return replace_file(program, *bytes);
}

inline std::string file_base64(const std::filesystem::path& path)
{
    Result<std::string> text = read_file(path);
    EXPECT_TRUE(text.ok()) << path;
    return text ? base64_encode(*text) : std::string();
}

// A minisign key pair without a password, made by minisign itself.
struct MinisignKeys {
    std::filesystem::path public_key;
    std::filesystem::path secret_key;

    static MinisignKeys make(const std::filesystem::path& folder, const std::string& name)
    {
        MinisignKeys keys{folder / (name + ".pub"), folder / (name + ".key")};
        Status made =
            run_tool("minisign", {"-G", "-W", "-f", "-p", keys.public_key.string(), "-s", keys.secret_key.string()});
        EXPECT_TRUE(made.ok()) << (made ? "" : made.error());
        return keys;
    }

    // The public-key file as base64 text, as the updater settings hold it.
    std::string settings_pubkey() const { return file_base64(public_key); }

    enum class Form { Prehashed, Legacy };

    // Signs `file` and answers the signature file as base64 text, as the manifest holds it.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     Form form = Form::Prehashed) const
    {
        std::filesystem::path signature = file.string() + ".minisig";
        std::vector<std::string> arguments = {
            "-S", "-s", secret_key.string(), "-m", file.string(), "-x", signature.string(), "-t", trusted_comment};
        if (form == Form::Legacy) arguments.push_back("-l");
        Status signed_ = run_tool("minisign", arguments);
        EXPECT_TRUE(signed_.ok()) << (signed_ ? "" : signed_.error());
        return file_base64(signature);
    }
};

// A certificate authority made for the test and a server certificate for IP 127.0.0.1.
struct TestCertificates {
    std::filesystem::path ca_cert;
    std::filesystem::path server_cert;
    std::filesystem::path server_key;

    static TestCertificates make(const std::filesystem::path& folder)
    {
        TestCertificates made{folder / "ca.pem", folder / "server.pem", folder / "server.key"};
        std::string ca_key = (folder / "ca.key").string();
        std::string request = (folder / "server.csr").string();
        std::string extensions = (folder / "server.ext").string();
        EXPECT_TRUE(replace_file(extensions, "subjectAltName=IP:127.0.0.1\n").ok());
        std::vector<std::vector<std::string>> steps = {
            {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
             "-out", made.ca_cert.string(), "-days", "2", "-subj", "/CN=Tovan test CA"},
            {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             made.server_key.string(), "-out", request, "-subj", "/CN=127.0.0.1"},
            {"x509", "-req", "-in", request, "-CA", made.ca_cert.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
             made.server_cert.string(), "-days", "2", "-extfile", extensions},
        };
        for (const auto& step : steps) {
            Status done = run_tool("openssl", step);
            EXPECT_TRUE(done.ok()) << (done ? "" : done.error());
        }
        return made;
    }
};

// tests/framework/linux_updater/https_test_server.mjs serving `folder` on 127.0.0.1 with the test
// certificate; stopped when the object goes.
class HttpsTestServer {
public:
    static std::unique_ptr<HttpsTestServer> start(const TestCertificates& certificates,
                                                  const std::filesystem::path& folder)
    {
        std::filesystem::path port_file = folder / ".port";
        ProcessOptions options;
        options.program = std::getenv("TOVAN_NODE") ? std::getenv("TOVAN_NODE") : "node";
        options.arguments = {std::getenv("TOVAN_HTTPS_TEST_SERVER") ? std::getenv("TOVAN_HTTPS_TEST_SERVER") : "",
                             certificates.server_cert.string(), certificates.server_key.string(), folder.string(),
                             port_file.string()};
        Result<Process> child = Process::spawn(options);
        if (!child) {
            ADD_FAILURE() << "the HTTPS server did not start: " << child.error();
            return nullptr;
        }
        std::unique_ptr<HttpsTestServer> server(new HttpsTestServer(std::move(child).value()));
        auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < give_up) {
            if (Result<std::string> port = read_file(port_file); port && !port->empty() && port->back() == '\n') {
                server->m_port = std::stoi(*port);
                return server;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ADD_FAILURE() << "the HTTPS server did not say its port within 10 s";
        return nullptr;
    }

    ~HttpsTestServer()
    {
        (void)m_process.kill(SIGKILL);
        (void)m_process.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    }

    std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(m_port) + path; }

private:
    explicit HttpsTestServer(Process process) : m_process(std::move(process)) {}
    Process m_process;
    int m_port = 0;
};

} // namespace tovan::testing
