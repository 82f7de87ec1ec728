/*
 * Writes the text of a desktop entry file: the program's launcher entry, with three actions that
 * run the same command line plus a --tovan-action= word. The file name is the application
 * identifier with ".desktop".
 */
#include "dock/desktop_entry.h"

#include "platform/login_item.h"
#include "shell/product.h"

namespace tovan {

std::string desktop_entry_content(std::string_view program)
{
    // Built once and reused for the main Exec line and each action's Exec line.
    std::string exec = desktop_exec_argument(program);
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Name=" +
                       std::string(PRODUCT_NAME) +
                       "\n"
                       "Comment=The Tovan Studio on your desktop\n"
                       "Exec=" +
                       exec +
                       "\n"
                       "Icon=" +
                       std::string(BUNDLE_IDENTIFIER) +
                       "\n"
                       "StartupWMClass=" +
                       std::string(BUNDLE_IDENTIFIER) +
                       "\n"
                       "Terminal=false\n"
                       "Categories=Office;\n"
                       "Actions=new-thread;quick;decisions;\n";
    struct Action {
        std::string_view word;
        std::string_view name;
    };
    // These words must match the Actions= list above, since each becomes the name of a [Desktop
    // Action] group; "quick" ends up running the program with --tovan-action=quick.
    for (const Action& action :
         {Action{"new-thread", "New thread"}, Action{"quick", "Tovan it\u2026"}, Action{"decisions", "Decisions"}}) {
        text += "\n[Desktop Action " + std::string(action.word) +
                "]\n"
                "Name=" +
                std::string(action.name) +
                "\n"
                "Exec=" +
                exec + " --tovan-action=" + std::string(action.word) + "\n";
    }
    return text;
}

std::string desktop_entry_file_name() { return std::string(BUNDLE_IDENTIFIER) + ".desktop"; }

} // namespace tovan
