#pragma once

// The one decision check that may run at a time holds this lock for as long as its prompt is
// open (minutes). Nobody ever waits for it: every holder takes it with try_lock, and the panel
// tries it before hiding on focus loss so that it stays open while a check runs.

#include <mutex>

namespace tovan {

inline std::mutex DECISION_CHECK_LOCK;

} // namespace tovan
