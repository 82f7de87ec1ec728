/*
 * Turns the updater's JSON settings into UpdaterSettings by checking the type of each known key.
 * It fails with a message at the first key of the wrong type, and a missing key leaves its field's
 * default.
 */
#include "framework/updater.h"

namespace tovan {

Result<UpdaterSettings> parse_updater_settings(const nlohmann::json& json)
{
    if (!json.is_object()) return fail("The updater settings are not a JSON object.");
    UpdaterSettings settings;
    if (auto endpoints = json.find("endpoints"); endpoints != json.end()) {
        if (!endpoints->is_array()) return fail("The updater's endpoints are not a list.");
        // One element that is not a string fails the whole parse, so a partial endpoint list is
        // never returned; an empty array gives no endpoints, as a missing key does.
        for (const nlohmann::json& endpoint : *endpoints) {
            if (!endpoint.is_string()) return fail("An updater endpoint is not a string.");
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (auto pubkey = json.find("pubkey"); pubkey != json.end()) {
        if (!pubkey->is_string()) return fail("The updater's public key is not a string.");
        settings.pubkey = pubkey->get<std::string>();
    }
    if (auto require = json.find("requireSignedVersion"); require != json.end()) {
        if (!require->is_boolean()) return fail("The updater's requireSignedVersion is not true or false.");
        settings.require_signed_version = require->get<bool>();
    }
    return settings;
}

} // namespace tovan
