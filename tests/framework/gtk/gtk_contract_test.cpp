// The backend contract on the GTK backend, with real windows and pages.

#include "gtk_driver.h"

namespace tovan::contract {
namespace {

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, BackendContract, GtkDriver);

} // namespace
} // namespace tovan::contract
