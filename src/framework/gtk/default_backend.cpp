#include "framework/default_backend.h"

#include "framework/gtk/gtk_backend.h"
#include "framework/gtk/linux_updater.h"

namespace tovan {

Result<std::unique_ptr<Backend>> make_default_backend()
{
    Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create();
    if (!backend)
        return fail(backend.error());
    return std::unique_ptr<Backend>(std::move(backend).value());
}

std::shared_ptr<UpdaterFacility> make_default_updater()
{
    return make_linux_updater_facility();
}

} // namespace tovan
