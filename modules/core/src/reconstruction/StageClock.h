#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qor {

// Wall-clock time of each stage of one reconstruction call, in the order the stages ended.
// Stages that run beside each other are recorded with Add from the thread that waited for them.
class StageClock {
public:
    struct StageTime {
        std::string stage;
        double milliseconds;
    };
    using Clock = std::chrono::steady_clock;

    // Forgets the last call's laps and starts timing the first stage.
    void Start()
    {
        laps_.clear();
        last_ = Clock::now();
    }
    // Records the time since the previous lap (or Start) as the stage's.
    void Lap(const std::string& stage)
    {
        const Clock::time_point now = Clock::now();
        Add(stage, Since(last_, now));
        last_ = now;
    }
    void Add(const std::string& stage, double milliseconds) { laps_.push_back({stage, milliseconds}); }
    const std::vector<StageTime>& Laps() const { return laps_; }

    static double Since(Clock::time_point start, Clock::time_point end = Clock::now())
    {
        return std::chrono::duration<double, std::milli>(end - start).count();
    }

private:
    std::vector<StageTime> laps_;
    Clock::time_point last_ = Clock::now();
};

} // namespace qor
