/*
 * Checks resolve_app_paths, which derives an app's data, log and resource folders from its
 * identifier, an environment lookup and an optional program path, each folder as its own Result.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "framework/paths.h"

namespace tovan {
namespace {

EnvLookup environment(std::map<std::string, std::string> values)
{
    // Captures the map by value, so the lookup stays valid after the caller's map is gone; a name
    // not in the map reads as unset.
    return [values](const char* name) -> std::optional<std::string> {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    };
}

// Data goes to XDG_DATA_HOME, or else HOME/.local/share, and logs to XDG_STATE_HOME, or else
// HOME/.local/state, each with the identifier appended. Each folder fails on its own when it lacks
// an absolute base: with only XDG_DATA_HOME set, data resolves and log does not.
TEST(AppPaths, FollowTheXdgFoldersNamedAfterTheIdentifier)
{
    struct Case {
        std::map<std::string, std::string> env;
        const char* data;
        const char* log;
    } cases[] = {
        {{{"HOME", "/home/ada"}}, "/home/ada/.local/share/org.tovan.app", "/home/ada/.local/state/org.tovan.app"},
        {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state"}},
         "/data/org.tovan.app",
         "/state/org.tovan.app"},
        // Relative XDG values do not count.
        {{{"HOME", "/home/ada"}, {"XDG_DATA_HOME", "data"}},
         "/home/ada/.local/share/org.tovan.app",
         "/home/ada/.local/state/org.tovan.app"},
        {{{"XDG_DATA_HOME", "/data"}}, "/data/org.tovan.app", nullptr},
        {{{"HOME", "relative"}}, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        AppPaths paths = resolve_app_paths("org.tovan.app", environment(c.env), std::nullopt);
        // A nullptr expectation means that folder must fail. No program path is given, so
        // resource_dir fails in every case.
        for (auto [resolved, expected] : {std::pair{&paths.data_dir, c.data}, std::pair{&paths.log_dir, c.log}}) {
            if (expected == nullptr) {
                EXPECT_FALSE(resolved->ok());
            } else {
                ASSERT_TRUE(resolved->ok()) << resolved->error();
                EXPECT_EQ(resolved->value(), expected);
            }
        }
        EXPECT_FALSE(paths.resource_dir.ok());
    }
}

TEST(AppPaths, AnIdentifierMustNameOneFolder)
{
    for (const char* identifier : {"", ".", "..", "org/tovan"}) {
        SCOPED_TRACE(identifier);
        AppPaths paths = resolve_app_paths(identifier, environment({{"HOME", "/home/ada"}}), std::nullopt);
        EXPECT_FALSE(paths.data_dir.ok());
        EXPECT_FALSE(paths.log_dir.ok());
    }
}

TEST(AppPaths, ResourcesAreNextToTheProgram)
{
    // The resource folder is the program's parent: /opt/tovan/bin/tovan gives /opt/tovan/bin.
    AppPaths paths = resolve_app_paths("org.tovan.app", environment({}), std::filesystem::path("/opt/tovan/bin/tovan"));
    ASSERT_TRUE(paths.resource_dir.ok());
    EXPECT_EQ(paths.resource_dir.value(), "/opt/tovan/bin");
}

} // namespace
} // namespace tovan
