// The Linux updater facility: minisign signatures made by minisign itself, the manifest and the
// package from a loopback HTTPS server with a certificate authority made for the test, and the
// install into installation folders.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../base/scratch_folder.h"
#include "base/file.h"
#include "framework/linux_updater/folder_install.h"
#include "framework/linux_updater/linux_updater.h"
#include "framework/linux_updater/minisign.h"
#include "framework/linux_updater/update_manifest.h"
#include "update_test_support.h"

namespace tovan::testing {
namespace {

namespace fs = std::filesystem;

struct Scratch {
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "tovan-updater-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        path = pattern;
    }
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    fs::path path;
};

std::vector<uint8_t> bytes_of(const fs::path& file)
{
    Result<std::string> text = read_file(file);
    EXPECT_TRUE(text.ok()) << file;
    return text ? std::vector<uint8_t>(text->begin(), text->end()) : std::vector<uint8_t>{};
}

void write_bytes(const fs::path& file, const std::vector<uint8_t>& bytes)
{
    ASSERT_TRUE(replace_file(file, std::string(bytes.begin(), bytes.end())).ok());
}

// An application folder laid out like `cmake --install` lays it out, with its list of installed
// files. The probe stands in for the program: asked for its version, it says what the folder's
// share/tovan/version holds.
void make_installation(const fs::path& folder, const std::string& version)
{
    fs::create_directories(folder / "bin");
    fs::create_directories(folder / "share" / "tovan");
    fs::copy_file(TOVAN_VERSION_PROBE, folder / "bin" / "tovan", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(replace_file(folder / ".tovan-folder", "marker\n").ok());
    ASSERT_TRUE(replace_file(folder / ".tovan-files", ".tovan-folder\nbin/tovan\nshare/tovan/version\n").ok());
    ASSERT_TRUE(replace_file(folder / "share" / "tovan" / "version", version).ok());
}

// The programs now running from a file under `folder` (their files may be gone since).
std::vector<std::string> programs_running_from(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::error_code unreadable;
        fs::path program = fs::read_symlink(entry.path() / "exe", unreadable);
        if (!unreadable && program.string().starts_with(folder.string() + "/"))
            found.push_back(entry.path().filename().string() + " " + program.string());
    }
    return found;
}

// The ELF header's fields that say which computer a program is for.
enum class ElfField { Class, ByteOrder, Machine };

void change_elf_header(const fs::path& program, ElfField field)
{
    Result<std::string> bytes = read_file(program);
    ASSERT_TRUE(bytes.ok());
    switch (field) {
    case ElfField::Class:
        (*bytes)[4] = 1;
        break;                // 32-bit
    case ElfField::ByteOrder: // big-endian, with the type and machine written that way
        (*bytes)[5] = 2;
        std::swap((*bytes)[16], (*bytes)[17]);
        std::swap((*bytes)[18], (*bytes)[19]);
        break;
    case ElfField::Machine: // ARM64, or x86-64 on an ARM64 computer
        (*bytes)[18] = static_cast<char>((*bytes)[18] == static_cast<char>(183) ? 62 : 183);
        (*bytes)[19] = 0;
        break;
    }
    ASSERT_TRUE(replace_file(program, *bytes).ok());
}

fs::path pack(const fs::path& tree, const fs::path& package)
{
    Status packed = run_tool("tar", {"--sort=name", "-C", tree.string(), "-czf", package.string(), "."});
    EXPECT_TRUE(packed.ok()) << (packed ? "" : packed.error());
    return package;
}

std::string version_in(const fs::path& installation)
{
    return read_file(installation / "share" / "tovan" / "version").value_or("(none)");
}

// --- Signatures ---------------------------------------------------------------------------

class Signatures : public ::testing::Test {
protected:
    void SetUp() override
    {
        keys = MinisignKeys::make(scratch.path, "release");
        other = MinisignKeys::make(scratch.path, "other");
        package = scratch.path / "tovan.tar.gz";
        content = std::vector<uint8_t>(100'000);
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i * 7);
        write_bytes(package, content);
        Result<MinisignPublicKey> parsed = parse_minisign_public_key(keys.settings_pubkey());
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        key = *parsed;
    }

    Scratch scratch;
    MinisignKeys keys;
    MinisignKeys other;
    fs::path package;
    std::vector<uint8_t> content;
    MinisignPublicKey key;
};

TEST_F(Signatures, OnlyAnUntouchedPackageSignedByTheKeyForItsVersionPasses)
{
    const std::string signed_for = "timestamp:1\tfile:tovan.tar.gz\tversion:0.1.13";
    std::string good = keys.sign(package, signed_for);
    std::string legacy = keys.sign(package, signed_for, MinisignKeys::Form::Legacy);
    std::string other_key = other.sign(package, signed_for);
    std::string other_version = keys.sign(package, "timestamp:1\tversion:0.1.14");
    std::string no_version = keys.sign(package, "timestamp:1\tfile:tovan.tar.gz");
    std::vector<uint8_t> tampered = content;
    tampered[50'000] ^= 1;
    std::vector<uint8_t> truncated(content.begin(), content.end() - 1);
    std::string not_utf8 = base64_encode(std::string("untrusted comment: \xff\n"));

    using enum UpdaterErrorKind;
    struct Case {
        const char* name;
        const std::string& signature;
        const std::vector<uint8_t>& bytes;
        bool required;
        std::optional<UpdaterErrorKind> refusal;
    } cases[] = {
        {"good", good, content, true, std::nullopt},
        {"legacy", legacy, content, true, std::nullopt},
        {"tampered byte", good, tampered, true, SignatureInvalid},
        {"truncated package", good, truncated, true, SignatureInvalid},
        {"legacy tampered", legacy, tampered, true, SignatureInvalid},
        {"other key", other_key, content, true, SignatureInvalid},
        {"other version", other_version, content, false, SignedVersionMismatch},
        {"no version while required", no_version, content, true, SignedVersionMissing},
        {"no version while not required", no_version, content, false, std::nullopt},
        {"invalid base64", "not base64!", content, true, SignatureNotBase64},
        {"not UTF-8", not_utf8, content, true, SignatureNotUtf8},
    };
    for (const Case& c : cases) {
        UpdaterResult<std::monostate> verified =
            verify_minisign(key, c.signature, c.bytes, SignedVersionRule{"0.1.13", c.required});
        if (!c.refusal) {
            EXPECT_TRUE(verified.ok()) << c.name << ": " << (verified ? "" : verified.error().description);
        } else {
            ASSERT_FALSE(verified.ok()) << c.name;
            EXPECT_EQ(verified.error().kind, *c.refusal) << c.name << ": " << verified.error().description;
        }
    }
}

TEST_F(Signatures, ATamperedTrustedCommentIsRefused)
{
    std::string good = keys.sign(package, "version:0.1.13");
    Result<std::string> file = read_file(package.string() + ".minisig");
    ASSERT_TRUE(file.ok());
    std::string changed = *file;
    changed.replace(changed.find("version:0.1.13"), 14, "version:0.1.99");
    UpdaterResult<std::monostate> verified =
        verify_minisign(key, base64_encode(changed), content, SignedVersionRule{"0.1.99", true});
    ASSERT_FALSE(verified.ok());
    EXPECT_EQ(verified.error().kind, UpdaterErrorKind::SignatureInvalid);
}

// Padding's unused bits must be zero, as minisign's own reader has it: "QQ==" is "A", "QR==" is
// no text at all.
TEST(StrictBase64, EachByteStringHasOneText)
{
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"QQ==", "A"},   {"QR==", std::nullopt}, {"QUI=", "AB"},         {"QUJ=", std::nullopt},
        {"QUJD", "ABC"}, {"QUJ", std::nullopt},  {"Q===", std::nullopt}, {"QQ=A", std::nullopt},
    };
    for (const auto& [text, bytes] : cases) {
        std::optional<std::vector<uint8_t>> decoded = decode_base64_strict(text);
        ASSERT_EQ(decoded.has_value(), bytes.has_value()) << text;
        if (bytes) {
            EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *bytes) << text;
        }
    }
}

TEST(MinisignPublicKey, TheProductKeyAndMalformedKeys)
{
    EXPECT_FALSE(parse_minisign_public_key("").ok());
    EXPECT_FALSE(parse_minisign_public_key(base64_encode(std::string("untrusted comment: x\nRWQ=\n"))).ok());
    EXPECT_FALSE(parse_minisign_public_key("RWR49mzLLYiPOi5Dnlg65TZY/OtYcNCSlqlRY7LwfgANuU4Rc26Ic+64").ok());
}

TEST(UpdateManifest, ReadsTheTargetsReleaseOrTheFirstRuleItBreaks)
{
    const std::string entry = R"("linux-x86_64":{"url":"https://example.org/p.tar.gz","signature":"c2ln"})";
    auto read = read_update_manifest(
        R"({"version":"0.1.13","notes":"Fixes.","pub_date":7,"extra":[],"platforms":{"darwin-aarch64":1,)" + entry +
            "}}",
        "linux-x86_64");
    ASSERT_TRUE(read.ok()) << read.error().description;
    EXPECT_EQ(read->version, "0.1.13");
    EXPECT_EQ(read->notes, "Fixes.");
    EXPECT_EQ(read->date, std::nullopt);
    EXPECT_EQ(read->download_url, "https://example.org/p.tar.gz");
    EXPECT_EQ(read->signature, "c2ln");
    EXPECT_EQ(read->target, "linux-x86_64");

    using enum UpdaterErrorKind;
    struct Case {
        std::string manifest;
        UpdaterErrorKind kind;
        std::string description;
    } cases[] = {
        {"not json", Manifest, "The update manifest is not a JSON object."},
        {R"(["0.1.13"])", Manifest, "The update manifest is not a JSON object."},
        {R"({"version":13,"platforms":{)" + entry + "}}", Manifest, "The update manifest names no version."},
        {R"({"version":"v1","platforms":{)" + entry + "}}", VersionParse,
         "The update manifest's version v1 is not a semantic version."},
        // The server's text reaches the log as one line.
        {R"({"version":"1.0\nTovan: installed","platforms":{)" + entry + "}}", VersionParse,
         "The update manifest's version 1.0 Tovan: installed is not a semantic version."},
        {R"({"version":"1.0.0","platforms":[]})", Manifest, "The update manifest lists no platforms."},
        {R"({"version":"1.0.0","platforms":{"linux-aarch64":{}}})", UnsupportedPlatform,
         "The update manifest has no release for linux-x86_64."},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":"u"}})", Manifest,
         "The update manifest's entry for linux-x86_64 is not an object."},
        {R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u","signature":1}}})", Manifest,
         "The update manifest's entry for linux-x86_64 lacks its url or signature."},
    };
    for (const Case& c : cases) {
        auto refused = read_update_manifest(c.manifest, "linux-x86_64");
        ASSERT_FALSE(refused.ok()) << c.manifest;
        EXPECT_EQ(refused.error().kind, c.kind) << c.manifest;
        EXPECT_EQ(refused.error().description, c.description) << c.manifest;
    }
}

// --- Download over HTTPS -------------------------------------------------------------------

class HttpsUpdates : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        shared = new Shared;
        fs::create_directories(shared->scratch.path / "www");
        shared->certificates = TestCertificates::make(shared->scratch.path);
        shared->keys = MinisignKeys::make(shared->scratch.path, "release");
        shared->server = HttpsTestServer::start(shared->certificates, shared->scratch.path / "www");
    }
    static void TearDownTestSuite()
    {
        delete shared;
        shared = nullptr;
    }

    fs::path www() const { return shared->scratch.path / "www"; }

    // A signed package of `size` bytes and a manifest that offers it at `route`.
    void publish(const std::string& version, std::size_t size, const std::string& route = "files")
    {
        std::vector<uint8_t> bytes(size);
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i % 251);
        write_bytes(www() / "package.tar.gz", bytes);
        std::string signature = shared->keys.sign(www() / "package.tar.gz", "version:" + version);
        nlohmann::json manifest = {
            {"version", version},
            {"notes", "Tovan " + version},
            {"pub_date", "2026-12-01T00:00:00Z"},
            {"platforms",
             {{"darwin-aarch64", {{"url", "https://elsewhere/x"}, {"signature", "x"}}},
              {"linux-x86_64",
               {{"url", shared->server->url("/" + route + "/package.tar.gz")}, {"signature", signature}}}}}};
        ASSERT_TRUE(replace_file(www() / "latest.json", manifest.dump()).ok());
        published = bytes;
    }

    std::unique_ptr<Updater> updater(LinuxUpdaterOptions options = {}, std::string running = "0.1.12")
    {
        options.ca_file = shared->certificates.ca_cert;
        std::shared_ptr<UpdaterFacility> facility = make_linux_updater_facility(options);
        UpdaterSettings settings{{shared->server->url("/files/latest.json")}, shared->keys.settings_pubkey(), true};
        UpdaterOptions comparator{[](std::string_view running_version, const UpdateRelease& release) {
            return release.version != running_version;
        }};
        auto built = facility->build(settings, running, comparator);
        EXPECT_TRUE(built.ok());
        return built ? std::move(built).value() : nullptr;
    }

    struct Shared {
        Scratch scratch;
        TestCertificates certificates;
        MinisignKeys keys;
        std::unique_ptr<HttpsTestServer> server;
    };
    static Shared* shared;
    std::vector<uint8_t> published;
};

HttpsUpdates::Shared* HttpsUpdates::shared = nullptr;

TEST_F(HttpsUpdates, TheManifestOffersAReleaseThatDownloadsWithProgressAndVerifies)
{
    ASSERT_TRUE(shared->server);
    publish("0.1.13", 300'000);
    auto checker = updater();
    ASSERT_TRUE(checker);
    auto found = checker->check();
    ASSERT_TRUE(found.ok()) << found.error().description;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.1.13");
    EXPECT_EQ((*found)->notes, "Tovan 0.1.13");
    EXPECT_EQ((*found)->target, "linux-x86_64");

    uint64_t received = 0;
    std::vector<std::optional<uint64_t>> totals;
    auto package = checker->download(**found, [&](size_t length, std::optional<uint64_t> total) {
        received += length;
        totals.push_back(total);
    });
    ASSERT_TRUE(package.ok()) << package.error().description;
    EXPECT_EQ(*package, published);
    EXPECT_EQ(received, 300'000u);
    ASSERT_FALSE(totals.empty());
    for (const auto& total : totals) EXPECT_EQ(total, 300'000u);

    // The same version as the running one is not offered.
    auto same = updater({}, "0.1.13")->check();
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same->has_value());
}

TEST_F(HttpsUpdates, BadDownloadsFailWithTheirKind)
{
    ASSERT_TRUE(shared->server);
    using enum UpdaterErrorKind;
    LinuxUpdaterOptions small;
    small.package_limits.max_bytes = 100'000;
    LinuxUpdaterOptions impatient;
    impatient.package_limits.stall_timeout = std::chrono::seconds(1);
    struct Case {
        const char* route;
        LinuxUpdaterOptions options;
        UpdaterErrorKind kind;
        std::string description;
    } cases[] = {
        {"missing", {}, DownloadStatus, "Download request failed with status: 404"},
        {"long-length", {}, Http, ""},
        {"stall", impatient, Http, ""},
        {"files", small, Http, "The download is larger than 100000 bytes."},
    };
    for (const Case& c : cases) {
        publish("0.1.13", 200'000, c.route);
        auto checker = updater(c.options);
        auto found = checker->check();
        ASSERT_TRUE(found.ok() && found->has_value()) << c.route;
        auto package = checker->download(**found, [](size_t, std::optional<uint64_t>) {});
        ASSERT_FALSE(package.ok()) << c.route;
        EXPECT_EQ(package.error().kind, c.kind) << c.route << ": " << package.error().description;
        if (!c.description.empty()) {
            EXPECT_EQ(package.error().description, c.description);
        }
    }

    // Without a Content-Length the progress carries no total.
    publish("0.1.13", 50'000, "unsized");
    auto checker = updater();
    auto found = checker->check();
    ASSERT_TRUE(found.ok() && found->has_value());
    bool any_total = false;
    auto package =
        checker->download(**found, [&](size_t, std::optional<uint64_t> total) { any_total |= total.has_value(); });
    ASSERT_TRUE(package.ok()) << package.error().description;
    EXPECT_FALSE(any_total);
}

TEST_F(HttpsUpdates, AServerTheSystemDoesNotTrustIsRefused)
{
    ASSERT_TRUE(shared->server);
    publish("0.1.13", 1000);
    std::shared_ptr<UpdaterFacility> facility = make_linux_updater_facility();
    UpdaterSettings settings{{shared->server->url("/files/latest.json")}, shared->keys.settings_pubkey(), true};
    auto built = facility->build(settings, "0.1.12", {});
    ASSERT_TRUE(built.ok());
    auto found = (*built)->check();
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().kind, UpdaterErrorKind::Http);
}

// The whole road of a release: `cmake --install` lays out the program, scripts/release packs,
// signs and lists it, and the updater finds, verifies and installs it over another installation,
// whose prefix keeps everything outside the application's folder.
TEST_F(HttpsUpdates, AReleaseMadeByTheScriptInstallsOverAnInstalledProgram)
{
    ASSERT_TRUE(shared->server);
    const char* build = std::getenv("TOVAN_BUILD_DIR");
    const char* source = std::getenv("TOVAN_SOURCE_DIR");
    ASSERT_TRUE(build && source);
    Scratch scratch;
    fs::path tree = scratch.path / "tree";
    fs::path prefix = scratch.path / "opt" / "tovan";
    fs::path installed = prefix / "lib" / "tovan";
    for (const fs::path& destination : {tree, prefix})
        ASSERT_TRUE(run_tool("cmake", {"--install", build, "--prefix", destination.string()}).ok());
    Status own = check_installation_folder(installed);
    EXPECT_TRUE(own.ok()) << own.error();
    EXPECT_TRUE(check_runnable_program(installed).ok());
    EXPECT_TRUE(check_program_version(installed, "0.1.12").ok());
    Status patched = patch_version(tree / "lib" / "tovan" / "bin" / "tovan", "0.1.12", "0.1.13");
    ASSERT_TRUE(patched.ok()) << patched.error();

    std::string package_name = "tovan-0.1.13-linux-x86_64.tar.gz";
    Status released =
        run_tool(std::string(source) + "/scripts/release",
                 {"--tree", tree.string(), "--version", "0.1.13", "--key", shared->keys.secret_key.string(), "--url",
                  shared->server->url("/files/" + package_name), "--out", www().string()});
    ASSERT_TRUE(released.ok()) << released.error();

    LinuxUpdaterOptions options;
    options.program = installed / "bin" / "tovan";
    auto checker = updater(options);
    auto found = checker->check();
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->version, "0.1.13");
    auto package = checker->download(**found, {});
    ASSERT_TRUE(package.ok()) << package.error().description;
    auto done = checker->install(**found, *package);
    ASSERT_TRUE(done.ok()) << done.error().description;
    Status updated = check_program_version(installed, "0.1.13");
    EXPECT_TRUE(updated.ok()) << updated.error();
    EXPECT_TRUE(check_runnable_program(installed).ok());
    EXPECT_TRUE(check_installation_folder(installed).ok());
    EXPECT_EQ(fs::read_symlink(prefix / "bin" / "tovan"), fs::path("../lib/tovan/bin/tovan"));
    EXPECT_TRUE(path_is_regular_file(prefix / "share" / "applications" / "app.tovan.desktop.desktop"));
}

// A correctly signed package that cannot run here never takes the running installation's place:
// one built for another computer, and one whose program ends at once.
TEST_F(HttpsUpdates, ASignedPackageWhoseProgramCannotRunHereIsNotInstalled)
{
    ASSERT_TRUE(shared->server);
    Scratch scratch;
    const fs::path installed = scratch.path / "lib" / "tovan";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        std::string refusal;
    } cases[] = {
        {"another computer", [](const fs::path& next) { change_elf_header(next / "bin" / "tovan", ElfField::Machine); },
         "is built for another kind of computer"},
        {"ends at once",
         [](const fs::path& next) { ASSERT_TRUE(replace_file(next / "share" / "tovan" / "version", "exit").ok()); },
         "did not start: asked for its version, it ended with exit status: 3."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(scratch.path / "next");
        fs::remove_all(installed);
        make_installation(installed, "0.1.12");
        make_installation(scratch.path / "next", "0.1.13");
        c.spoil(scratch.path / "next");
        fs::path archive = pack(scratch.path / "next", www() / "spoilt.tar.gz");
        UpdateRelease release;
        release.version = "0.1.13";
        release.download_url = shared->server->url("/files/spoilt.tar.gz");
        release.signature = shared->keys.sign(archive, "version:0.1.13");
        release.target = std::string(LINUX_UPDATE_TARGET);

        LinuxUpdaterOptions options;
        options.program = installed / "bin" / "tovan";
        auto installer = updater(options);
        auto package = installer->download(release, {});
        ASSERT_TRUE(package.ok()) << package.error().description;
        auto done = installer->install(release, *package);
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().kind, UpdaterErrorKind::Install);
        EXPECT_NE(done.error().description.find(c.refusal), std::string::npos) << done.error().description;
        EXPECT_EQ(version_in(installed), "0.1.12");
        EXPECT_TRUE(check_program_version(installed, "0.1.12").ok());
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(installed.parent_path()))
            beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"tovan"});
    }
}

// --- Install -------------------------------------------------------------------------------

// The application's folder in a prefix that other programs and a user's data share, as
// `cmake --install --prefix ~/.local` leaves it.
class FolderInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        prefix = scratch.path / "prefix";
        installed = prefix / "lib" / "tovan";
        make_installation(installed, "0.1.12");
        make_installation(scratch.path / "next", "0.1.13");
        good = bytes_of(pack(scratch.path / "next", scratch.path / "next.tar.gz"));
        for (const auto& [path, content] : others) {
            fs::create_directories((prefix / path).parent_path());
            ASSERT_TRUE(replace_file(prefix / path, content).ok());
        }
        fs::create_symlink("../lib/tovan/bin/tovan", prefix / "bin" / "tovan");
    }

    // Only the running installation is left beside it: no unpacked or old folder stays. Nothing
    // else in the prefix has changed.
    void expect_nothing_beside()
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(installed.parent_path()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"other", "tovan"}));
        for (const auto& [path, content] : others)
            EXPECT_EQ(read_file(prefix / path).value_or("(gone)"), content) << path;
        EXPECT_EQ(fs::read_symlink(prefix / "bin" / "tovan"), fs::path("../lib/tovan/bin/tovan"));
    }

    Scratch scratch;
    fs::path prefix;
    fs::path installed;
    std::vector<uint8_t> good;
    // Another program's files and a user's data beside the application.
    const std::vector<std::pair<std::string, std::string>> others = {
        {"bin/other-program", "another program"},
        {"lib/other/libother.so", "another program's library"},
        {"share/other/data.txt", "another program's data"},
        {"share/app.tovan.desktop/panel-shortcut.json", "{\"shortcut\":\"Ctrl+Alt+KeyP\"}"},
    };
};

TEST_F(FolderInstall, ThePackageReplacesTheApplicationsFolderAndNothingElse)
{
    ASSERT_TRUE(replace_file(installed / "share" / "tovan" / "stale", "only in the old version").ok());
    ASSERT_TRUE(
        replace_file(installed / ".tovan-files", ".tovan-folder\nbin/tovan\nshare/tovan/stale\nshare/tovan/version\n")
            .ok());
    auto done = install_package_folder(installed, good, "0.1.13");
    ASSERT_TRUE(done.ok()) << done.error().description;
    EXPECT_EQ(version_in(installed), "0.1.13");
    EXPECT_FALSE(path_exists(installed / "share" / "tovan" / "stale"));
    EXPECT_TRUE(check_runnable_program(installed).ok());
    expect_nothing_beside();
}

TEST_F(FolderInstall, FailuresBeforeTheExchangeLeaveTheRunningInstallationAlone)
{
    fs::path incomplete = scratch.path / "incomplete";
    fs::create_directories(incomplete / "bin");
    ASSERT_TRUE(replace_file(incomplete / "bin" / "tovan", "#!/bin/sh\n").ok());
    ASSERT_TRUE(replace_file(incomplete / ".tovan-folder", "marker\n").ok());
    ASSERT_TRUE(replace_file(incomplete / ".tovan-files", ".tovan-folder\nbin/tovan\n").ok());
    std::vector<uint8_t> not_runnable = bytes_of(pack(incomplete, scratch.path / "incomplete.tar.gz"));
    std::vector<uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    std::vector<uint8_t> garbage(4096, 0x41);

    struct Case {
        const char* name;
        const std::vector<uint8_t>& package;
        UpdaterErrorKind kind;
    } cases[] = {
        {"truncated", truncated, UpdaterErrorKind::Archive},
        {"not gzip", garbage, UpdaterErrorKind::Archive},
        {"no runnable program", not_runnable, UpdaterErrorKind::Install},
    };
    for (const Case& c : cases) {
        auto done = install_package_folder(installed, c.package, "0.1.13");
        ASSERT_FALSE(done.ok()) << c.name;
        EXPECT_EQ(done.error().kind, c.kind) << c.name << ": " << done.error().description;
        EXPECT_EQ(version_in(installed), "0.1.12") << c.name;
        expect_nothing_beside();
    }

    FolderInstallSteps refusing;
    refusing.exchange = [](const fs::path&, const fs::path&) -> Status { return fail("exchange refused"); };
    auto done = install_package_folder(installed, good, "0.1.13", refusing);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, UpdaterErrorKind::Install);
    EXPECT_EQ(version_in(installed), "0.1.12");
    expect_nothing_beside();
}

// Before the exchange, the new program must be built for this computer, start, and name the
// release's version; a program still running at the time limit is stopped.
TEST_F(FolderInstall, ANewProgramThatCannotRunHereIsRefusedBeforeTheExchange){struct Case{const char * name;
std::function<void(const fs::path&)> spoil;
std::string refusal;
} // namespace
cases[] = {
    {"another machine", [](const fs::path& next) { change_elf_header(next / "bin" / "tovan", ElfField::Machine); },
#if defined(__x86_64__)
     "is built for another kind of computer (ARM64, 64-bit, little-endian), not for this one (x86-64, 64-bit, little-endian)."},
#else
     "is built for another kind of computer"},
#endif
    {"32-bit", [](const fs::path& next) { change_elf_header(next / "bin" / "tovan", ElfField::Class); },
     "is built for another kind of computer"},
    {"big-endian", [](const fs::path& next) { change_elf_header(next / "bin" / "tovan", ElfField::ByteOrder); },
     "is built for another kind of computer"},
    {"a script",
     [](const fs::path& next) { ASSERT_TRUE(replace_file(next / "bin" / "tovan", "#!/bin/sh\necho 0.1.13\n").ok()); },
     "is not a program for this system."},
    {"ends at once",
     [](const fs::path& next) { ASSERT_TRUE(replace_file(next / "share" / "tovan" / "version", "exit").ok()); },
     "did not start: asked for its version, it ended with exit status: 3."},
    {"another version",
     [](const fs::path& next) { ASSERT_TRUE(replace_file(next / "share" / "tovan" / "version", "0.1.14").ok()); },
     "says it is version \"0.1.14\", not 0.1.13."},
    {"never ends",
     [](const fs::path& next) { ASSERT_TRUE(replace_file(next / "share" / "tovan" / "version", "hang").ok()); },
     "did not tell its version: it did not end within 1 second, so it was stopped."},
    {"prints without end",
     [](const fs::path& next) { ASSERT_TRUE(replace_file(next / "share" / "tovan" / "version", "flood").ok()); },
     "did not tell its version: it printed more than 4096 bytes, so it was stopped."},
};
FolderInstallSteps hurried;
hurried.check_version = [](const fs::path& folder, std::string_view version) {
    return check_program_version(folder, version, std::chrono::seconds(1));
};
for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path next = scratch.path / (std::string("next-") + c.name);
    make_installation(next, "0.1.13");
    ASSERT_NO_FATAL_FAILURE(c.spoil(next));
    std::vector<uint8_t> package = bytes_of(pack(next, scratch.path / "spoilt.tar.gz"));
    auto started = std::chrono::steady_clock::now();
    auto done = install_package_folder(installed, package, "0.1.13", hurried);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, UpdaterErrorKind::Install);
    EXPECT_NE(done.error().description.find(c.refusal), std::string::npos) << done.error().description;
    EXPECT_EQ(version_in(installed), "0.1.12");
    expect_nothing_beside();
    EXPECT_EQ(programs_running_from(scratch.path), std::vector<std::string>{});
}
} // namespace tovan::testing

// The new program learns nothing from the environment of the program that updates.
TEST_F(FolderInstall, TheVersionIsAskedInAnEmptyEnvironmentButForPath)
{
    ASSERT_EQ(::setenv("TOVAN_TEST_UPDATE_ENDPOINT", "https://elsewhere.example/latest.json", 1), 0);
    ASSERT_TRUE(replace_file(installed / "share" / "tovan" / "version", "environment").ok());
    Status asked = check_program_version(installed, "0.1.13");
    ::unsetenv("TOVAN_TEST_UPDATE_ENDPOINT");
    ASSERT_FALSE(asked.ok());
    EXPECT_NE(asked.error().find("says it is version \"PATH=/usr/bin:/bin\""), std::string::npos) << asked.error();
}

TEST_F(FolderInstall, HostileEntriesAreRefusedAndNothingLeavesTheFolder)
{
    // Archives a program could never make by packing a folder, written with Python's tarfile.
    const std::string maker = R"(
import io, sys, tarfile
out, kind = sys.argv[1], sys.argv[2]
with tarfile.open(out, 'w:gz') as t:
    def add(name, data=b'x', type=tarfile.REGTYPE, link=''):
        info = tarfile.TarInfo(name); info.type = type; info.linkname = link
        info.size = len(data) if type == tarfile.REGTYPE else 0; info.mode = 0o755
        t.addfile(info, io.BytesIO(data) if type == tarfile.REGTYPE else None)
    add('./.tovan-folder', b'marker\n')
    if kind == 'absolute': add('/tmp/tovan-escape-absolute')
    if kind == 'dotdot': add('./bin/../../escaped')
    if kind == 'link-out': add('./share/out', type=tarfile.SYMTYPE, link='../../..')
    if kind == 'link-absolute': add('./share/etc', type=tarfile.SYMTYPE, link='/etc')
    if kind == 'hard-link': add('./bin/passwd', type=tarfile.LNKTYPE, link='/etc/passwd')
    if kind == 'device': add('./bin/null', type=tarfile.CHRTYPE)
    add('./bin/tovan', open('/bin/true', 'rb').read())
)";
    for (const char* kind : {"absolute", "dotdot", "link-out", "link-absolute", "hard-link", "device"}) {
        fs::path archive = scratch.path / (std::string(kind) + ".tar.gz");
        ASSERT_TRUE(run_tool("/usr/bin/python3", {"-c", maker, archive.string(), kind}).ok()) << kind;
        auto done = install_package_folder(installed, bytes_of(archive), "0.1.13");
        ASSERT_FALSE(done.ok()) << kind;
        EXPECT_EQ(done.error().kind, UpdaterErrorKind::Archive) << kind << ": " << done.error().description;
        EXPECT_EQ(version_in(installed), "0.1.12") << kind;
        expect_nothing_beside();
    }
    EXPECT_FALSE(path_exists("/tmp/tovan-escape-absolute"));
    EXPECT_FALSE(path_exists(prefix / "escaped"));
}

TEST_F(FolderInstall, ANewProgramThatIsNotInPlaceAfterTheExchangeIsRolledBack)
{
    int checks = 0;
    FolderInstallSteps failing_after;
    failing_after.check_program = [&checks](const fs::path& folder) -> Status {
        if (++checks == 2) return fail("vanished");
        return check_runnable_program(folder);
    };
    auto done = install_package_folder(installed, good, "0.1.13", failing_after);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, UpdaterErrorKind::Install);
    EXPECT_EQ(version_in(installed), "0.1.12");
    expect_nothing_beside();

    // When putting the old folder back fails too, that is its own kind.
    checks = 0;
    int exchanges = 0;
    failing_after.exchange = [&exchanges](const fs::path& a, const fs::path& b) -> Status {
        if (++exchanges == 2) return fail("the disk went away");
        return exchange_folders(a, b);
    };
    done = install_package_folder(installed, good, "0.1.13", failing_after);
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().kind, UpdaterErrorKind::RollbackFailed);
}

// The folder an update replaces holds what the installation put there and nothing else; a prefix
// marked the old way (the marker at its top, beside bin, share and lib) is never taken for one.
TEST_F(FolderInstall, OnlyAFolderThatHoldsWhatItsInstallationListsIsReplaced)
{
    const std::string refusal = "Tovan does not update itself in " + installed.string() + " because the folder holds ";
    struct Case {
        const char* name;
        std::function<void()> add;
        std::string sentence;
    } cases[] = {
        {"a file", [&] { ASSERT_TRUE(replace_file(installed / "notes.txt", "mine").ok()); },
         refusal + "notes.txt, which its installation did not put there."},
        {"a file in a listed folder",
         [&] { ASSERT_TRUE(replace_file(installed / "share" / "tovan" / "extra", "x").ok()); },
         refusal + "share/tovan/extra, which its installation did not put there."},
        {"a folder", [&] { fs::create_directories(installed / "data" / "more"); },
         refusal + "data, which its installation did not put there."},
        {"a link to a listed folder's place",
         [&] { fs::create_directory_symlink(prefix / "share", installed / "other"); },
         refusal + "other, which its installation did not put there."},
        {"no list", [&] { fs::remove(installed / ".tovan-files"); },
         "The folder " + installed.string() + " has no usable list of installed files"},
        {"a damaged list",
         [&] { ASSERT_TRUE(replace_file(installed / ".tovan-files", "bin/tovan\n../../share\n").ok()); },
         "The list of installed files in " + installed.string() + " is damaged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installed);
        make_installation(installed, "0.1.12");
        ASSERT_TRUE(check_installation_folder(installed).ok());
        c.add();
        Status checked = check_installation_folder(installed);
        ASSERT_FALSE(checked.ok());
        EXPECT_NE(checked.error().find(c.sentence), std::string::npos) << checked.error();
        auto done = install_package_folder(installed, good, "0.1.13");
        ASSERT_FALSE(done.ok());
        EXPECT_EQ(done.error().kind, UpdaterErrorKind::Install);
        EXPECT_EQ(version_in(installed), "0.1.12");
        expect_nothing_beside();
    }

    // The old layout: the marker at the top of a prefix that holds only bin, share and lib.
    ASSERT_TRUE(replace_file(prefix / ".tovan-folder", "marker\n").ok());
    fs::remove(prefix / "bin" / "tovan");
    fs::copy_file(TOVAN_VERSION_PROBE, prefix / "bin" / "tovan");
    EXPECT_FALSE(check_installation_folder(prefix).ok());
    EXPECT_FALSE(install_package_folder(prefix, good, "0.1.13").ok());
    EXPECT_EQ(read_file(prefix / "share" / "other" / "data.txt").value_or("(gone)"), "another program's data");

    EXPECT_FALSE(installation_folder_of("/usr/tovan").ok());
    EXPECT_EQ(installation_folder_of("/opt/tovan/lib/tovan/bin/tovan").value_or(""), fs::path("/opt/tovan/lib/tovan"));
}

// What an interrupted or finished update leaves beside the installation goes, found by the exact
// names an install gives it; nothing else beside it is touched, and no link is followed.
TEST_F(FolderInstall, LeftoversAreRemovedByTheirExactNamesAndNothingElse)
{
    const fs::path beside = installed.parent_path();
    const fs::path victim = scratch.path / "victim";
    fs::create_directories(victim / "inside");
    ASSERT_TRUE(replace_file(victim / "inside" / "keep.txt", "keep").ok());
    // An old version moved aside, with a link inside it that leads out.
    make_installation(beside / ".tovan.update-Ab3xZ9", "0.1.11");
    fs::create_directory_symlink(victim, beside / ".tovan.update-Ab3xZ9" / "share" / "out");
    // A package unpacked half-way.
    fs::create_directories(beside / ".tovan.update-000000" / "bin");
    const std::vector<std::string> kept = {".tovan.update-abc12",  ".tovan.update-abc1234", ".tovan.update-ab-c12",
                                           ".tovan.update-linked", ".tovan.update-aFile1",  ".other.update-abc123",
                                           "tovan.update-abc123"};
    for (const char* name : {".tovan.update-abc12", ".tovan.update-abc1234", ".tovan.update-ab-c12",
                             ".other.update-abc123", "tovan.update-abc123"})
        fs::create_directories(beside / name);
    fs::create_directory_symlink(victim, beside / ".tovan.update-linked");
    ASSERT_TRUE(replace_file(beside / ".tovan.update-aFile1", "a file").ok());
    std::vector<std::string> expected = kept;
    if (::geteuid() == 0) {
        // A folder of another user with the very name is not this user's leftover.
        fs::create_directories(beside / ".tovan.update-nobody");
        ASSERT_EQ(::chown((beside / ".tovan.update-nobody").c_str(), 65534, 65534), 0);
        expected.push_back(".tovan.update-nobody");
    }

    Status removed = remove_update_leftovers(installed);
    ASSERT_TRUE(removed.ok()) << removed.error();
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(beside)) names.push_back(entry.path().filename());
    expected.insert(expected.end(), {"other", "tovan"});
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(read_file(victim / "inside" / "keep.txt").value_or("(gone)"), "keep");
    EXPECT_EQ(version_in(installed), "0.1.12");
    EXPECT_TRUE(check_installation_folder(installed).ok());
}

// --- The package kept in a file ------------------------------------------------------------

// The process's peak resident memory in KiB, and a fresh start for it.
long peak_resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

void reset_peak_resident()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

class PackageFiles : public HttpsUpdates {
protected:
    // The folder the package's unnamed file is made in: nothing may ever be named there, and
    // nothing of it may stay open once the package is dropped.
    void expect_nothing_left()
    {
        EXPECT_TRUE(fs::is_empty(packages.path())) << "a name was left in the package folder";
        EXPECT_TRUE(descriptors_into(packages.path()).empty()) << "a package file is still open";
    }

    LinuxUpdaterOptions options()
    {
        LinuxUpdaterOptions made;
        made.package_folder = packages.path();
        return made;
    }

    ScratchFolder packages;
};

TEST_F(PackageFiles, APackageFarLargerThanTheMemoryItAddsStreamsToItsFile)
{
    ASSERT_TRUE(shared->server);
    constexpr std::size_t size = 64 * 1024 * 1024;
    publish("0.1.13", size);
    auto checker = updater(options());
    auto found = checker->check();
    ASSERT_TRUE(found.ok() && found->has_value());
    uint64_t reported = 0;
    reset_peak_resident();
    const long before = peak_resident_kib();
    auto package = checker->download(**found, [&](size_t length, std::optional<uint64_t>) { reported += length; });
    const long growth_kib = peak_resident_kib() - before;
    ASSERT_TRUE(package.ok()) << package.error().description;
    EXPECT_EQ(reported, size);
    EXPECT_EQ(package->size(), size);
    // The transfer's buffers, not the package: a quarter of the package's size is far above them.
    // AddressSanitizer keeps freed memory in its quarantine instead of reusing it, so what the
    // TLS client frees and allocates again as records arrive adds up there: the figure says
    // nothing under it.
#ifndef __SANITIZE_ADDRESS__
    EXPECT_LT(growth_kib, static_cast<long>(size / 4 / 1024))
        << "peak resident memory grew by " << growth_kib << " KiB";
#else
    (void)growth_kib;
#endif
    EXPECT_TRUE(fs::is_empty(packages.path()));
    EXPECT_TRUE(*package == published);
    package = UpdaterError{};
    expect_nothing_left();
}

// Without a folder of its own the package goes to TMPDIR, but only when TMPDIR names an existing
// folder by its absolute path; otherwise to /tmp. A relative TMPDIR would put it wherever the
// program was started from, and a missing one would fail the download.
TEST_F(PackageFiles, ARelativeOrMissingTmpdirIsPassedOver)
{
    ASSERT_TRUE(shared->server);
    publish("0.1.13", 4096);
    ScratchFolder working;
    fs::create_directory(working / "reltmp");
    const fs::path previous_folder = fs::current_path();
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> previous_tmpdir = previous ? std::optional<std::string>(previous) : std::nullopt;
    fs::current_path(working.path());
    for (const std::string& tmpdir : {std::string("reltmp"), (working / "missing").string()}) {
        SCOPED_TRACE(tmpdir);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        auto checker = updater();
        auto found = checker->check();
        ASSERT_TRUE(found.ok() && found->has_value());
        auto package = checker->download(**found, nullptr);
        ASSERT_TRUE(package.ok()) << package.error().description;
        EXPECT_TRUE(*package == published);
        EXPECT_TRUE(descriptors_into(working.path()).empty()) << "the package's file is in the working folder";
        EXPECT_FALSE(descriptors_into("/tmp").empty()) << "the package's file is not in /tmp";
    }
    fs::current_path(previous_folder);
    if (previous_tmpdir)
        ::setenv("TMPDIR", previous_tmpdir->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// The size cap holds to the byte, announced or not, and a body that ends before its announced
// length is refused; nothing of a refused package stays behind.
TEST_F(PackageFiles, ABodyCutShortOrOneByteOverTheCapIsRefusedAndLeavesNothing)
{
    ASSERT_TRUE(shared->server);
    constexpr uint64_t cap = 150'000;
    const std::string over = "The download is larger than 150000 bytes.";
    struct Case {
        const char* route;
        std::size_t size;
        bool accepted;
        std::string description;
    } cases[] = {
        {"files", cap, true, ""},          {"unsized", cap, true, ""},          {"files", cap + 1, false, over},
        {"unsized", cap + 1, false, over}, {"long-length", 100'000, false, ""}, {"stall", 100'000, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + std::to_string(c.size));
        publish("0.1.13", c.size, c.route);
        LinuxUpdaterOptions limited = options();
        limited.package_limits.max_bytes = cap;
        limited.package_limits.stall_timeout = std::chrono::seconds(1);
        auto checker = updater(limited);
        auto found = checker->check();
        ASSERT_TRUE(found.ok() && found->has_value());
        auto package = checker->download(**found, [](size_t, std::optional<uint64_t>) {});
        if (c.accepted) {
            ASSERT_TRUE(package.ok()) << package.error().description;
            EXPECT_TRUE(*package == published);
            package = UpdaterError{};
        } else {
            ASSERT_FALSE(package.ok());
            EXPECT_EQ(package.error().kind, UpdaterErrorKind::Http) << package.error().description;
            if (!c.description.empty()) {
                EXPECT_EQ(package.error().description, c.description);
            }
        }
        expect_nothing_left();
    }
}

// A body the server holds back still shows its progress, and the whole transfer ends by its
// deadline however long the server holds it.
TEST_F(PackageFiles, AHeldBodyShowsItsProgressAndEndsByTheDeadline)
{
    ASSERT_TRUE(shared->server);
    constexpr std::size_t size = 400'000;
    publish("0.1.13", size, "held");
    fs::remove(www() / ".go");

    LinuxUpdaterOptions patient = options();
    auto checker = updater(patient);
    auto found = checker->check();
    ASSERT_TRUE(found.ok() && found->has_value());
    std::atomic<uint64_t> reported{0};
    std::optional<UpdaterResult<UpdatePackage>> result;
    std::thread download([&] {
        result.emplace(checker->download(**found, [&](size_t length, std::optional<uint64_t>) { reported += length; }));
    });
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (reported.load() < size / 2 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(reported.load(), size / 2) << "the first half did not arrive while the rest was held";
    ASSERT_TRUE(replace_file(www() / ".go", "").ok());
    download.join();
    fs::remove(www() / ".go");
    ASSERT_TRUE(result && result->ok()) << (result ? result->error().description : "no result");
    EXPECT_TRUE(**result == published);
    result.reset();

    LinuxUpdaterOptions hurried = options();
    hurried.package_limits.deadline = std::chrono::milliseconds(1500);
    auto started = std::chrono::steady_clock::now();
    auto cut = updater(hurried)->download(**found, [](size_t, std::optional<uint64_t>) {});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().kind, UpdaterErrorKind::Http) << cut.error().description;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
    expect_nothing_left();
}

// Both signature forms are checked over the package's file; the install reads that file again
// and refuses bytes that are not the ones whose signature was checked.
TEST_F(PackageFiles, OnlyThePackageWhoseSignatureWasCheckedIsInstalled)
{
    ASSERT_TRUE(shared->server);
    Scratch scratch;
    const fs::path installed = scratch.path / "opt" / "tovan";
    make_installation(scratch.path / "next", "0.1.13");
    fs::path archive = pack(scratch.path / "next", www() / "next.tar.gz");
    const std::vector<uint8_t> good = bytes_of(archive);
    const std::string prehashed = shared->keys.sign(archive, "version:0.1.13");
    const std::string legacy = shared->keys.sign(archive, "version:0.1.13", MinisignKeys::Form::Legacy);
    write_bytes(www() / "other.tar.gz", std::vector<uint8_t>(good.rbegin(), good.rend()));

    auto release_of = [&](const std::string& file, const std::string& signature) {
        UpdateRelease release;
        release.version = "0.1.13";
        release.download_url = shared->server->url("/files/" + file);
        release.signature = signature;
        release.target = std::string(LINUX_UPDATE_TARGET);
        return release;
    };
    LinuxUpdaterOptions placed = options();
    placed.program = installed / "bin" / "tovan";
    auto installer = updater(placed);

    for (const std::string* signature : {&prehashed, &legacy}) {
        auto refused = installer->download(release_of("other.tar.gz", *signature), {});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind, UpdaterErrorKind::SignatureInvalid) << refused.error().description;
        expect_nothing_left();
    }

    // The gzip trailer's last byte is read by nobody but the final check: the archive unpacks
    // without it.
    struct Case {
        const char* name;
        const std::string& signature;
        std::function<void(int)> change;
        std::optional<UpdaterErrorKind> refusal;
    } cases[] = {
        {"prehashed", prehashed, [](int) {}, std::nullopt},
        {"legacy", legacy, [](int) {}, std::nullopt},
        {"trailer changed", prehashed,
         [&](int fd) {
             uint8_t last = static_cast<uint8_t>(good.back() ^ 0x5a);
             ASSERT_EQ(::pwrite(fd, &last, 1, static_cast<off_t>(good.size() - 1)), 1);
         },
         UpdaterErrorKind::SignatureInvalid},
        {"one byte more", legacy, [&](int fd) { ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(good.size())), 1); },
         UpdaterErrorKind::SignatureInvalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(installed);
        make_installation(installed, "0.1.12");
        auto package = installer->download(release_of("next.tar.gz", c.signature), {});
        ASSERT_TRUE(package.ok()) << package.error().description;
        std::vector<int> descriptors = descriptors_into(packages.path());
        ASSERT_EQ(descriptors.size(), 1u);
        Fd other(::open(("/proc/self/fd/" + std::to_string(descriptors.front())).c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(other.valid());
        c.change(other.get());
        other.reset();

        auto done = installer->install(release_of("next.tar.gz", c.signature), *package);
        if (!c.refusal) {
            ASSERT_TRUE(done.ok()) << done.error().description;
            EXPECT_EQ(version_in(installed), "0.1.13");
        } else {
            ASSERT_FALSE(done.ok());
            EXPECT_EQ(done.error().kind, *c.refusal) << done.error().description;
            EXPECT_EQ(version_in(installed), "0.1.12");
        }
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(installed.parent_path()))
            beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"tovan"});
        package = UpdaterError{};
        expect_nothing_left();
    }
}

} // namespace
} // namespace tovan::testing
