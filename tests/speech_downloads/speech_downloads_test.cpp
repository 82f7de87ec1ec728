/*
 * Tests the download of the speech model and of the voice pack, which is a runtime archive plus a
 * voice archive. The Downloading fixture builds sources from known bodies with their digests,
 * serves those bodies through the fake downloader of the voice test platform, and compares the
 * events the emitter logs with JSON strings built by failed, progress and ready. The tests also
 * check the refusal of bad bodies, the refusal of a concurrent download, readiness checks, file
 * modes and the handling of a leftover ".part" file. RealDownloads instead runs the curl
 * downloader against a local Python HTTPS server whose certificate is signed by a throwaway
 * authority made with openssl.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "../base/scratch_folder.h"
#include "../base/write_faults.h"
#include "../voice_events/voice_fixture.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/process.h"
#include "platform/linux/linux_platform.h"
#include "speech_downloads/speech_downloads.h"

namespace tovan::voice_testing {
namespace {

using namespace std::chrono_literals;

// The bytes cycle through 23 values starting at the seed, so size 3 with seed 'a' gives "abc", and
// byte 23 is the seed again.
std::string body_of(std::size_t size, char seed = 'a')
{
    std::string body(size, ' ');
    for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<char>(seed + static_cast<char>(i % 23));
    return body;
}

// Pairs the URL with the digest and size of the body, which are what the download is checked
// against.
VerifiedFile file_for(std::string url, const std::string& body)
{
    return {std::move(url), digest_hex(body), body.size()};
}

// The events as the page receives them; `kind` is "model" or "voice-model".
std::string failed(std::string_view kind, std::string_view text)
{
    // The text goes through the JSON encoder so quotes in it are escaped. The keys are written in
    // a fixed order because events are compared as strings.
    return R"({"kind":")" + std::string(kind) + R"(","text":)" + nlohmann::json(text).dump() +
           R"(,"send":false,"source":"settings","code":"failed"})";
}

std::string progress(std::string_view kind, int pct)
{
    return R"({"kind":")" + std::string(kind) + R"(","send":false,"source":"settings","code":"progress","pct":)" +
           std::to_string(pct) + "}";
}

std::string ready(std::string_view kind, std::optional<std::uint8_t> pct = 100)
{
    std::string json = R"({"kind":")" + std::string(kind) + R"(","send":false,"source":"settings","code":"ready")";
    // Passing none for pct leaves the "pct" field out altogether.
    return pct ? json + R"(,"pct":)" + std::to_string(*pct) + "}" : json + "}";
}

class Downloading : public VoiceTest {
protected:
    Downloading()
    {
        // Sources are filled before SpeechDownloads is built from them, so its digests match what
        // is served below.
        sources.model = file_for("https://dl/model", model_body);
        sources.runtime = {file_for("https://dl/runtime", runtime_archive()), "runtime-pack"};
        sources.voice_model = {file_for("https://dl/voice", voice_archive()), "voice-pack"};
        downloads = std::make_unique<SpeechDownloads>(sources);
        downloads->set_folders(folder / "speech-models", folder / "speech-voices");
        // The model is served as 1000 bytes of body_of, matching model_body. Each test may serve a
        // different resource for the same URL.
        platform.http_downloader->serve("https://dl/model", {200, model_body, 10, {}, {}});
        platform.http_downloader->serve("https://dl/runtime", {200, runtime_archive(), 100, {}, {}});
        platform.http_downloader->serve("https://dl/voice", {200, voice_archive(), 100, {}, {}});
    }

    // A real bzip2 tar archive holding one file in `dir`, made once per test.
    std::string make_archive(const std::string& dir, const std::string& content)
    {
        // The archive is made from a one-file tree under folder/src. The tree and the archive file
        // are removed afterwards, so only the bytes are kept.
        std::filesystem::path source = folder / "src";
        std::filesystem::create_directories(source / dir);
        std::ofstream(source / dir / "data.txt") << content;
        std::filesystem::path archive = folder / (dir + ".tar.bz2");
        ProcessOptions tar;
        tar.program = "tar";
        tar.arguments = {"-cjf", archive.string(), "-C", source.string(), dir};
        Result<Process> child = Process::spawn(tar);
        EXPECT_TRUE(child && child->wait() && true);
        Result<std::string> bytes = read_file(archive);
        std::filesystem::remove_all(source);
        std::filesystem::remove(archive);
        return bytes ? *bytes : std::string();
    }
    const std::string& runtime_archive()
    {
        // The bytes are cached because the constructor uses them twice, once for the digest and
        // once for the served body. A second tar run need not give the same bytes, and any
        // difference would fail the checksum.
        if (m_runtime.empty()) m_runtime = make_archive("runtime-pack", "runtime");
        return m_runtime;
    }
    const std::string& voice_archive()
    {
        if (m_voice.empty()) m_voice = make_archive("voice-pack", body_of(40000));
        return m_voice;
    }

    ScratchFolder folder;
    // 1000 bytes, which is the size speech_model_ready compares against.
    std::string model_body = body_of(1000);
    SpeechDownloadSources sources;
    std::unique_ptr<SpeechDownloads> downloads;

private:
    std::string m_runtime;
    std::string m_voice;
};

TEST_F(Downloading, ModelProgressIsSentOncePerPercentThenReadyAndTheFileIsInPlace)
{
    download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get());
    std::vector<std::string> expected;
    // Exactly one progress event for each percent from 1 to 100, none repeated or skipped, then a
    // ready event carrying 100.
    for (int pct = 1; pct <= 100; ++pct) expected.push_back(progress("model", pct));
    expected.push_back(ready("model"));
    EXPECT_EQ(log.events(), expected);
    EXPECT_TRUE(speech_model_ready(*downloads));
    EXPECT_EQ(read_file(folder / "speech-models" / "ggml-small-q5_1.bin").value_or(""), model_body);
    EXPECT_FALSE(downloads->model_download().downloading.load());
}

TEST_F(Downloading, BadBodiesAreRefusedAndLeaveNoPartFile)
{
    std::string changed = model_body;
    // Flipping one bit keeps the size, so only the checksum can catch this body.
    changed[500] ^= 1;
    struct Case {
        FakeHttpDownloader::Resource resource;
        std::string sentence;
    } cases[] = {
        {{404, "", 4096, {}, {}}, "The download answered 404 Not Found. Try again later."},
        {{599, "", 4096, {}, {}}, "The download answered 599 <unknown status code>. Try again later."},
        {{200, model_body + "x", 4096, {}, {}}, "The download was bigger than expected, so it wasn't kept."},
        {{200, model_body.substr(1), 4096, {}, {}}, "The download was cut short. Try again."},
        {{200, changed, 4096, {}, {}}, "The download didn't match its checksum, so it wasn't kept."},
        {{200, model_body, 100, {}, 300}, "The download stopped. Try again."},
    };
    // The model never lands in any case, so every run makes a new request. The count checked at
    // the end is one request per case, with no retries.
    for (const Case& c : cases) {
        platform.http_downloader->serve("https://dl/model", c.resource);
        std::size_t before = log.events().size();
        download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get());
        EXPECT_EQ(log.events().back(), failed("model", c.sentence));
        EXPECT_GT(log.events().size(), before);
        // Every refusal must also delete the partial file and clear the downloading flag.
        EXPECT_FALSE(path_exists(folder / "speech-models" / "ggml-small-q5_1.part")) << c.sentence;
        EXPECT_FALSE(speech_model_ready(*downloads));
        EXPECT_FALSE(downloads->model_download().downloading.load());
    }
    EXPECT_EQ(platform.http_downloader->requested().size(), std::size(cases));
}

TEST_F(Downloading, ASecondDownloadOfTheSameKindIsRefusedWhileTheFirstGoesOn)
{
    // The fourth field is 500, half of the 1000-byte body, and the test sees the transfer held
    // with progress at 50.
    platform.http_downloader->serve("https://dl/model", {200, model_body, 100, 500, {}});
    std::thread first([&] { download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get()); });
    // The first download runs on its own thread and is held by the fake, so the second call below
    // happens while it is still going on.
    ASSERT_TRUE(platform.http_downloader->wait_until_held(real_limit));
    EXPECT_TRUE(downloads->model_download().downloading.load());
    EXPECT_EQ(downloads->model_download().pct.load(), 50);
    // This call runs on the test thread and is refused at once, without waiting for the held
    // transfer.
    download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get());
    EXPECT_EQ(log.events().back(), failed("model", "The speech model is already downloading."));
    platform.http_downloader->release();
    first.join();
    EXPECT_EQ(log.events().back(), ready("model"));
    EXPECT_TRUE(speech_model_ready(*downloads));
    // In place: ready at once, without a request.
    std::size_t requests = platform.http_downloader->requested().size();
    // With the file already in place, the download reports ready without asking the downloader for
    // anything.
    download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get());
    EXPECT_EQ(platform.http_downloader->requested().size(), requests);
    EXPECT_EQ(log.events().back(), ready("model"));
}

TEST_F(Downloading, VoicePackUnpacksBothArchivesWritesTheMarkerAndReportsOverallProgress)
{
    download_voice_pack(*downloads, *voice->emitter(), platform.http_downloader.get());
    std::vector<std::string> events = log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), ready("voice-model"));
    int last = 0;
    // Every event but the last is progress. The percentage never falls across both archives and
    // reaches 100, so progress is reported over the whole pack rather than restarted per archive.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        auto json = nlohmann::json::parse(events[i]);
        ASSERT_EQ(json["code"], "progress");
        EXPECT_GE(json["pct"].get<int>(), last);
        last = json["pct"].get<int>();
    }
    EXPECT_EQ(last, 100);
    std::filesystem::path voices = folder / "speech-voices";
    EXPECT_EQ(read_file(voices / "runtime-pack" / "data.txt").value_or(""), "runtime");
    EXPECT_TRUE(path_exists(voices / "voice-pack" / "data.txt"));
    EXPECT_FALSE(path_exists(voices / "runtime-pack.tar.bz2"));
    // The marker holds the runtime digest and the voice digest, separated by one space.
    EXPECT_EQ(read_file(voices / ".tovan-ok").value_or(""),
              sources.runtime.file.sha256 + " " + sources.voice_model.file.sha256);
    EXPECT_TRUE(voice_pack_ready(*downloads));
}

TEST_F(Downloading, ReadinessReadsSizeAndMarkerOnly)
{
    std::filesystem::create_directories(folder / "speech-models");
    std::filesystem::create_directories(folder / "speech-voices");
    // The content is all 'z' but the size is right, and that is enough for the model to count as
    // ready: the check does not hash the file.
    ASSERT_TRUE(replace_file(folder / "speech-models" / "ggml-small-q5_1.bin", std::string(model_body.size(), 'z')));
    EXPECT_TRUE(speech_model_ready(*downloads));
    std::string marker = sources.runtime.file.sha256 + " " + sources.voice_model.file.sha256;
    // A trailing newline after the marker text is accepted.
    ASSERT_TRUE(replace_file(folder / "speech-voices" / ".tovan-ok", marker + "\n"));
    EXPECT_TRUE(voice_pack_ready(*downloads));
    // A marker whose second digest is 64 zeros, in place of the voice digest, is rejected.
    ASSERT_TRUE(
        replace_file(folder / "speech-voices" / ".tovan-ok", sources.runtime.file.sha256 + " " + std::string(64, '0')));
    EXPECT_FALSE(voice_pack_ready(*downloads));
    // This SpeechDownloads was never given folders by set_folders, so nothing can be ready and the
    // voice download fails with its own sentence.
    SpeechDownloads unnamed(sources);
    EXPECT_FALSE(speech_model_ready(unnamed));
    download_voice_pack(unnamed, *voice->emitter(), platform.http_downloader.get());
    EXPECT_EQ(log.events().back(), failed("voice-model", "Tovan has no data folder for its voice."));
}

// What the downloads write is the user's alone whatever the umask; a leftover under the ".part"
// name, even a link, is replaced rather than written through; a write that fails leaves nothing.
TEST_F(Downloading, TheFilesArePrivateAndWrittenOnlyWhereTheyBelong)
{
    const std::filesystem::path models = folder / "speech-models";
    const std::filesystem::path model = models / "ggml-small-q5_1.bin";
    const std::filesystem::path part = models / "ggml-small-q5_1.part";
    // With umask 002, new files would be group-writable by default. The modes checked below must
    // be 0600 and 0700 regardless.
    ScopedUmask group_writable(002);
    std::filesystem::create_directories(models);
    ASSERT_TRUE(replace_file(folder / "elsewhere", "not the model's"));
    // The leftover ".part" is a link to another file. The download must replace the link, not
    // write the model through it into "elsewhere".
    std::filesystem::create_symlink(folder / "elsewhere", part);

    download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get());
    EXPECT_EQ(log.events().back(), ready("model"));
    EXPECT_FALSE(path_is_symlink(model));
    EXPECT_EQ(read_file(model).value_or(""), model_body);
    EXPECT_EQ(read_file(folder / "elsewhere").value_or(""), "not the model's");
    EXPECT_EQ(mode_of(model), 0600);
    EXPECT_EQ(mode_of(models), 0700);

    download_voice_pack(*downloads, *voice->emitter(), platform.http_downloader.get());
    EXPECT_EQ(log.events().back(), ready("voice-model"));
    EXPECT_EQ(mode_of(folder / "speech-voices" / ".tovan-ok"), 0600);
    EXPECT_EQ(mode_of(folder / "speech-voices"), 0700);

    // The model is removed so the next call downloads again, this time under a file size limit
    // that is lifted when the block ends.
    std::filesystem::remove(model);
    {
        FileSizeLimit full;
        download_speech_model(*downloads, *voice->emitter(), platform.http_downloader.get());
    }
    // The failure sentence carries the system's error text and number (27), and the models folder
    // must be left empty, without a ".part" file.
    EXPECT_EQ(log.events().back(), failed("model", "Couldn't save the speech model: File too large (os error 27)"));
    EXPECT_TRUE(std::filesystem::is_empty(models));
}

TEST(PartPath, TheExtensionBecomesPart)
{
    // Only the last extension is replaced, so a.tar.bz2 becomes a.tar.part. A name without an
    // extension gets ".part" appended.
    EXPECT_EQ(part_path("/d/ggml-small-q5_1.bin"), "/d/ggml-small-q5_1.part");
    EXPECT_EQ(part_path("/d/a.tar.bz2"), "/d/a.tar.part");
    EXPECT_EQ(part_path("/d/plain"), "/d/plain.part");
}

// The real client against a loopback HTTPS server with a test authority.
class RealDownloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string make =
            "cd '" + folder.path().string() +
            "' && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=TestCA -keyout ca.key -out ca.pem "
            "2>/dev/null && openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout server.key -out "
            "server.csr 2>/dev/null && printf 'subjectAltName=IP:127.0.0.1' > ext && openssl x509 -req -in "
            "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext -out server.pem 2>/dev/null";
        ASSERT_EQ(std::system(make.c_str()), 0);
        std::filesystem::create_directories(folder / "www");
        ASSERT_TRUE(replace_file(folder / "www" / "model.bin", body));
        std::string script = std::string(std::getenv("TOVAN_SOURCE_DIR")) + "/tests/speech_downloads/https_server.py";
        ProcessOptions options;
        options.program = "/usr/bin/python3";
        options.arguments = {script, (folder / "server.pem").string(), (folder / "server.key").string(),
                             (folder / "www").string()};
        // The input pipe lets TearDown end the server by closing its input. Standard output is
        // piped so the port it announces can be read.
        options.input = StandardInput::Pipe;
        options.standard_output = StandardOutput::Pipe;
        Result<Process> started = Process::spawn(options);
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(started).value());
        std::optional<Fd> out = server->take_stdout();
        std::string line;
        char c = 0;
        while (::read(out->get(), &c, 1) == 1 && c != '\n') line += c;
        ASSERT_FALSE(line.empty());
        base = "https://127.0.0.1:" + line;
    }
    void TearDown() override
    {
        if (!server) return;
        server->take_stdin();
        // A failed wait or no exit within 5 s both lead to SIGKILL.
        if (!server->wait_until(std::chrono::steady_clock::now() + 5s).value_or(std::nullopt))
            (void)server->kill(SIGKILL);
    }

    std::optional<std::string> fetch(const std::string& path, std::optional<std::filesystem::path> authority,
                                     std::optional<std::chrono::milliseconds> transfer_limit = std::nullopt)
    {
        // The request expects the digest and size of body. fetch returns none on success, or
        // otherwise the sentence that would be shown.
        FileFetch request{file_for(base + path, body), folder / "out" / "model.bin", std::move(authority), 1s,
                          transfer_limit};
        return download_verified_file(*client, request, nullptr);
    }

    ScratchFolder folder;
    std::string body = body_of(300000);
    std::optional<Process> server;
    std::string base;
    std::shared_ptr<HttpDownloader> client = make_curl_downloader();
};

TEST_F(RealDownloads, VerifiedAgainstTheAuthorityAndEveryFailureHasItsSentence)
{
    // The first fetch succeeds and writes out/model.bin. The later failing fetches must not leave
    // a ".part" file beside it.
    EXPECT_EQ(fetch("/files/model.bin", folder / "ca.pem"), std::nullopt);
    EXPECT_EQ(read_file(folder / "out" / "model.bin").value_or(""), body);
    EXPECT_EQ(fetch("/files/missing.bin", folder / "ca.pem"), "The download answered 404 Not Found. Try again later.");
    EXPECT_EQ(fetch("/stall/model.bin", folder / "ca.pem"), "The download stopped. Try again.");
    // A byte every 100 ms never stalls, but the whole transfer has its limit.
    EXPECT_EQ(fetch("/trickle/model.bin", folder / "ca.pem", 2s), "The download stopped. Try again.");
    // Not trusted by the system's store.
    EXPECT_EQ(fetch("/files/model.bin", std::nullopt),
              "Couldn't reach the download. Check the internet connection and try again.");
    EXPECT_FALSE(path_exists(folder / "out" / "model.part"));
}

TEST_F(RealDownloads, PiecesArriveInOrderOnTheCallersThreadAndAStopEndsTheTransfer)
{
    // Many more pieces than the client holds back at a time.
    std::string big = body_of(8'000'000, 'k');
    ASSERT_TRUE(replace_file(folder / "www" / "big.bin", big));
    HttpDownloadRequest request{base + "/files/big.bin", folder / "ca.pem"};
    std::set<std::thread::id> threads;
    std::vector<int> statuses;
    std::string received;
    // Returning true from the response callback lets the body follow.
    auto on_response = [&](int status) {
        threads.insert(std::this_thread::get_id());
        statuses.push_back(status);
        return true;
    };
    HttpDownloadOutcome whole = client->get(request, on_response, [&](std::span<const std::uint8_t> piece) {
        threads.insert(std::this_thread::get_id());
        received.append(reinterpret_cast<const char*>(piece.data()), piece.size());
        return true;
    });
    EXPECT_EQ(whole.kind, HttpDownloadOutcome::Kind::Complete) << whole.error;
    EXPECT_TRUE(received == big) << "received " << received.size() << " bytes, not the body";

    std::size_t pieces = 0;
    // Returning false from the first piece stops the transfer: exactly one piece is delivered and
    // the outcome is Aborted.
    HttpDownloadOutcome stopped = client->get(request, on_response, [&](std::span<const std::uint8_t>) {
        threads.insert(std::this_thread::get_id());
        ++pieces;
        return false;
    });
    EXPECT_EQ(stopped.kind, HttpDownloadOutcome::Kind::Aborted);
    EXPECT_EQ(pieces, 1u);
    // The response callback ran once per request, each time with status 200.
    EXPECT_EQ(statuses, (std::vector<int>{200, 200}));
    // Every callback, for both requests, ran on the test's own thread.
    EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

} // namespace
} // namespace tovan::voice_testing
