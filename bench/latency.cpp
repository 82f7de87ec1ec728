/*
 * Turns native-side arrival stamps into round-trip figures. record files each arrival under its
 * phase and lane, and the gap since that lane's previous arrival becomes one sample. stats sorts a
 * copy of a phase's gaps and reads median and p99 by nearest rank. figures_from reads the
 * sequential and in-flight phases, and describe formats one of them as a line.
 */
#include "latency.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tovan::bench {

void ArrivalLog::record(int phase, int lane, TimePoint when)
{
    Phase& p = m_phases[phase];
    if (p.arrivals == 0) p.first = when;
    p.last = when;
    ++p.arrivals;
    // A lane's first arrival only sets its mark and yields no gap, so n arrivals on k lanes give n
    // - k gaps.
    auto [it, fresh] = p.last_by_lane.try_emplace(lane, when);
    if (!fresh) {
        p.gaps_us.push_back(std::chrono::duration<double, std::micro>(when - it->second).count());
        it->second = when;
    }
}

static double nearest_rank(const std::vector<double>& sorted, double fraction)
{
    if (sorted.empty()) return 0;
    // With 10 gaps the median is rank ceil(5) = 5, so sorted[4], and p99 is ceil(9.9) = 10, the
    // largest; the clamp keeps fraction 0 at the first.
    auto rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

LatencyStats ArrivalLog::stats(int phase) const
{
    auto found = m_phases.find(phase);
    if (found == m_phases.end()) return {};
    const Phase& p = found->second;
    std::vector<double> gaps = p.gaps_us;
    std::sort(gaps.begin(), gaps.end());
    LatencyStats stats;
    stats.calls = p.arrivals;
    stats.median_us = nearest_rank(gaps, 0.5);
    stats.p99_us = nearest_rank(gaps, 0.99);
    double seconds = std::chrono::duration<double>(p.last - p.first).count();
    // The rate counts intervals between the first and last arrival, hence arrivals - 1; with one
    // arrival or no elapsed time it stays 0.
    if (seconds > 0 && p.arrivals > 1) stats.calls_per_second = static_cast<double>(p.arrivals - 1) / seconds;
    return stats;
}

RoundTripFigures figures_from(const ArrivalLog& log)
{
    return {log.stats(static_cast<int>(RoundTripPhase::sequential)),
            log.stats(static_cast<int>(RoundTripPhase::in_flight))};
}

std::string describe(const LatencyStats& stats)
{
    char line[160];
    std::snprintf(line, sizeof line, "median %8.1f us, p99 %8.1f us, %8.0f calls/s (%zu calls)", stats.median_us,
                  stats.p99_us, stats.calls_per_second, stats.calls);
    return line;
}

} // namespace tovan::bench
