/*
 * Builds the platform's default pieces. The backend is a GtkBackend made from the given
 * application id and name and handed out as the generic Backend. The updater is the Linux updater
 * facility, configured with the endpoint, public key and CA file read from the test hooks.
 */
#include "framework/default_backend.h"

#include <utility>

#include "framework/gtk/gtk_backend.h"
#include "framework/linux_updater/linux_updater.h"
#include "framework/linux_updater/update_test_hooks.h"

namespace tovan {

Result<std::unique_ptr<Backend>> make_default_backend(std::string_view application_id,
                                                      std::string_view application_name)
{
    Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create(
        {.application_id = std::string(application_id), .application_name = std::string(application_name)});
    // Any failure to start GTK, such as having no display, is passed up with its own error text.
    if (!backend) return fail(backend.error());
    return std::unique_ptr<Backend>(std::move(backend).value());
}

std::shared_ptr<UpdaterFacility> make_default_updater()
{
    UpdateTestHooks hooks = read_update_test_hooks();
    LinuxUpdaterOptions options;
    options.endpoint = std::move(hooks.endpoint);
    options.public_key = std::move(hooks.public_key);
    options.ca_file = std::move(hooks.ca_file);
    return make_linux_updater_facility(std::move(options));
}

} // namespace tovan
