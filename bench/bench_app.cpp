/*
 * Builds the AppContext the bridge benchmark runs on: fixed product settings and content security
 * policy, the embedded bench pages as assets, and a grant of bench_echo to windows labelled
 * "bench" and "main".
 */
#include "bench_app.h"

#include "embedded/bench_pages.h"

namespace tovan::bench {

AppContext bench_context()
{
    AppContext context;
    context.config.product_name = "Tovan";
    context.config.version = "0.1.12";
    context.config.identifier = "org.tovan.bench";
    context.config.content_security_policy =
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
    context.package_info.name = "Tovan";
    context.package_info.version = "0.1.12";
    context.assets = std::make_shared<EmbeddedAssetTable>(bench_pages());
    for (const char* label : {"bench", "main"})
        context.grants.allow["bench_echo"].push_back(CommandGrant{{label}, {}, std::nullopt});
    return context;
}

} // namespace tovan::bench
