#pragma once

// Calling the functions that the Studio's pages define for the shell (window.tovanStatus,
// window.tovanDesktopAction, ...). The call is guarded, so a page that does not define the
// function (another page, or one still loading) ignores it, and every argument is encoded as
// JSON for a script: page text never becomes code.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/app_handle.h"

namespace tovan {

// "window.<function>&&window.<function>(<argument>,...)" with each argument as a JSON literal.
std::string page_function_script(std::string_view function, const std::vector<nlohmann::json>& arguments = {});

// Evaluates the call in the web view labelled `label`. Nothing happens without that window, and
// a failed evaluation is ignored. Any thread.
void call_page_function(const AppHandle& app, std::string_view label, std::string_view function,
                        const std::vector<nlohmann::json>& arguments = {});

// The same with one record as the only argument, its keys kept in the order they were added.
std::string page_function_script_with_record(std::string_view function, const nlohmann::ordered_json& record);
void call_page_function_with_record(const AppHandle& app, std::string_view label, std::string_view function,
                                    const nlohmann::ordered_json& record);

} // namespace tovan
