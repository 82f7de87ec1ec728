#pragma once

// The update manifest the updater fetches from its endpoint:
// {"version", "notes", "pub_date", "platforms": {<target>: {"url", "signature"}}}, where version
// is a semantic version and signature the base64 text of a minisign signature file. Pure; any
// thread.

#include <string>
#include <string_view>

#include "framework/updater.h"

namespace tovan {

// The release the manifest offers for `target`. Other members, and notes or pub_date that are
// not strings, are ignored.
UpdaterResult<UpdateRelease> read_update_manifest(const std::string& text, const std::string& target);

// The refusal of a manifest whose version text is not a semantic version; the text is shown
// cleaned of control characters and cut to 64 characters.
std::string not_a_version_message(std::string_view version);

} // namespace tovan
