#pragma once
#include <algorithm>
#include <chrono>
#include <vector>

// The one way a benchmark times a step: several rounds, reported as least, median and most.
namespace bench {

struct Times {
    double least, median, most;
};

// Nanoseconds per unit of each round (scale units per round).
template <typename Step>
Times time_rounds(int rounds, double scale, Step step) {
    using Clock = std::chrono::steady_clock;
    std::vector<double> figures;
    for (int i = 0; i < rounds; ++i) {
        const Clock::time_point start = Clock::now();
        step();
        figures.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count() / scale);
    }
    std::sort(figures.begin(), figures.end());
    return {figures.front(), figures[figures.size() / 2], figures.back()};
}

}  // namespace bench
