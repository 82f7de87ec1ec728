#include "framework/default_backend.h"

#include "framework/gtk/gtk_backend.h"

namespace tovan {

Result<std::unique_ptr<Backend>> make_default_backend()
{
    Result<std::unique_ptr<GtkBackend>> backend = GtkBackend::create();
    if (!backend)
        return fail(backend.error());
    return std::unique_ptr<Backend>(std::move(backend).value());
}

} // namespace tovan
