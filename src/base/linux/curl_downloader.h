#pragma once

// The one HTTPS client of the program, on libcurl: the speech downloads and the updater both
// fetch through it.

#include <memory>

#include "base/http_download.h"

namespace tovan {

// Makes libcurl ready (once per process) and answers a client; call it first on the main thread,
// before any other thread fetches.
std::shared_ptr<HttpDownloader> make_curl_downloader();

} // namespace tovan
