#pragma once

// The one decision check that may run at a time holds DECISION_CHECK_LOCK for as long as its
// prompt is open (minutes). Nobody ever waits for it: every holder takes it with try_lock, and
// the panel tries it before hiding on focus loss so that it stays open while a check runs.

#include <memory>
#include <mutex>

#include "framework/app_handle.h"

namespace tovan {

// Managed state, one per application, registered on first use.
struct DecisionCheckLock {
    std::mutex DECISION_CHECK_LOCK;
};

// The application's lock; null only after the application has ended.
std::shared_ptr<DecisionCheckLock> decision_check_lock(const AppHandle& app);

// True when no decision check holds the lock at this moment (it is taken and given back at once).
bool decision_check_idle(const AppHandle& app);

} // namespace tovan
