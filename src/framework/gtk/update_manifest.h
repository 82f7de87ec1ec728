#pragma once

// The update manifest the updater fetches from its endpoint:
// {"version", "notes", "pub_date", "platforms": {<target>: {"url", "signature"}}}, where version
// is a semantic version and signature the base64 text of a minisign signature file. Pure; any
// thread.

#include <string>

#include "framework/updater.h"

namespace tovan {

// The release the manifest offers for `target`. Other members, and notes or pub_date that are
// not strings, are ignored.
UpdaterResult<UpdateRelease> read_update_manifest(const std::string& text, const std::string& target);

} // namespace tovan
