#pragma once

// Timing of page-to-native round trips, measured on the native side.
//
// Pages cannot time single calls themselves (performance.now() is coarsened to a millisecond in
// WebKit), so the page runs lanes of strictly sequential calls and the native side stamps each
// arrival. The gap between two arrivals of one lane is one whole round trip: the reply travelling
// back, the promise settling, and the next call travelling in.

#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace tovan::bench {

struct LatencyStats {
    std::size_t calls = 0;
    double median_us = 0;
    double p99_us = 0;
    double calls_per_second = 0;
};

class ArrivalLog {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    void record(int phase, int lane, TimePoint when);
    LatencyStats stats(int phase) const;

private:
    struct Phase {
        std::map<int, TimePoint> last_by_lane;
        std::vector<double> gaps_us;
        TimePoint first{};
        TimePoint last{};
        std::size_t arrivals = 0;
    };
    std::map<int, Phase> m_phases;
};

// The phases that bench/page/roundtrip.js runs, in order.
enum class RoundTripPhase { warm_up = 0, sequential = 1, in_flight = 2 };

struct RoundTripFigures {
    LatencyStats sequential;
    LatencyStats in_flight;
};

RoundTripFigures figures_from(const ArrivalLog& log);

// "median 123.4 us, p99 234.5 us, 8100 calls/s"
std::string describe(const LatencyStats& stats);

} // namespace tovan::bench
