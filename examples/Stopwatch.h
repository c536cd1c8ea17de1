// The wall-clock time of each step of an example, printed at the end.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace example {

class Stopwatch {
public:
    // Runs step, records its time under name (also when it throws) and returns its result.
    template <class Step> auto Time(const std::string& name, Step step)
    {
        const auto start = std::chrono::steady_clock::now();
        struct Record {
            Stopwatch& watch;
            std::string name;
            std::chrono::steady_clock::time_point start;
            ~Record()
            {
                const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
                watch.steps_.emplace_back(name, elapsed.count());
            }
        } record{*this, name, start};
        return step();
    }
    void Print() const
    {
        for (const auto& step : steps_)
            std::printf("  %-28s %9.1f ms\n", step.first.c_str(), step.second);
    }

private:
    std::vector<std::pair<std::string, double>> steps_;
};

} // namespace example
