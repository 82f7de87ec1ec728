/*
 * Builds scripts that call a page's global function only when the page defines it, and runs them
 * in the window with the given label, if there is one.
 */
#include "shell/page_call.h"

#include "base/json.h"
#include "framework/window.h"

namespace tovan {

std::string page_function_script(std::string_view function, const std::vector<nlohmann::json>& arguments)
{
    std::string target = "window." + std::string(function);
    // With no arguments the script is "window.f&&window.f()" for function "f"; each argument is
    // written by js_literal, separated by commas.
    std::string script = target + "&&" + target + "(";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) script += ",";
        script += js_literal(arguments[i]);
    }
    return script + ")";
}

void call_page_function(const AppHandle& app, std::string_view label, std::string_view function,
                        const std::vector<nlohmann::json>& arguments)
{
    // No window with that label means nothing runs, and a failed eval is ignored.
    if (auto window = app.get_window(label)) (void)window->eval(page_function_script(function, arguments));
}

// Takes one ordered_json record, so its keys keep their insertion order.
std::string page_function_script_with_record(std::string_view function, const nlohmann::ordered_json& record)
{
    std::string target = "window." + std::string(function);
    return target + "&&" + target + "(" + js_literal(record) + ")";
}

void call_page_function_with_record(const AppHandle& app, std::string_view label, std::string_view function,
                                    const nlohmann::ordered_json& record)
{
    if (auto window = app.get_window(label)) (void)window->eval(page_function_script_with_record(function, record));
}

} // namespace tovan
