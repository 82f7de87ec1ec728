/*
 * Registers the application's check lock when first asked for and tests it without ever waiting.
 */
#include "shell/decision_check_lock.h"

namespace tovan {

std::shared_ptr<DecisionCheckLock> decision_check_lock(const AppHandle& app)
{
    app.manage<DecisionCheckLock>();
    return app.try_state<DecisionCheckLock>();
}

bool decision_check_idle(const AppHandle& app)
{
    std::shared_ptr<DecisionCheckLock> lock = decision_check_lock(app);
    // A failed try_lock means a check holds it; the probe's own hold is released at once.
    if (!lock || !lock->DECISION_CHECK_LOCK.try_lock()) return false;
    lock->DECISION_CHECK_LOCK.unlock();
    return true;
}

} // namespace tovan
