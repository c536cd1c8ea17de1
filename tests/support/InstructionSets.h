#pragma once

#include <cstdint>

#include <gtest/gtest.h>
#include <hwy/targets.h>

namespace qortest {

// Runs `check` once with the library's vector kernels for each instruction set that was compiled
// and that this processor has (the widest one is what runs otherwise), then restores the choice.
template <typename Check> void ForEachInstructionSet(Check check)
{
    struct Restore {
        ~Restore() { hwy::SetSupportedTargetsForTest(0); }
    } restore;
    for (const std::int64_t target : hwy::SupportedAndGeneratedTargets()) {
        SCOPED_TRACE(hwy::TargetName(target));
        hwy::SetSupportedTargetsForTest(target);
        check(hwy::TargetName(target));
    }
}

} // namespace qortest
