// A row's CPU share and the whole run's on fixed figures (cpu_share.h).
#include <gtest/gtest.h>

#include "cpu_share.h"

using taskgauge::cpu_share;
using taskgauge::CpuShare;
using taskgauge::CpuShareReads;
using taskgauge::whole_run_cpu_percent;

namespace {

CpuShareReads reads(double growth, double span, std::int64_t threads, int cores,
                    double reaped = 0.0) {
    CpuShareReads r;
    r.growth = growth;
    r.reaped_growth = reaped;
    r.span = span;
    r.threads = threads;
    r.cores = cores;
    return r;
}

}  // namespace

TEST(CpuShare, ARowIsTheGrowthOverItsSpanWithinThreadsAndCores) {
    const struct {
        const char* why;
        CpuShareReads reads;
        double carry;
        double percent;
        double carry_left;
    } cases[] = {
        {"half a core", reads(0.05, 0.1, 4, 4), 0.0, 50.0, 0.0},
        // One 10 ms tick within a 5 ms span: one thread can have used 5 ms.
        {"a tick past one thread", reads(0.01, 0.005, 1, 2), 0.0, 100.0, 0.005},
        // ... and the 5 ms left shows in the next row, where no tick came.
        {"the carry fills a row without a tick", reads(0.0, 0.005, 1, 2), 0.005, 100.0, 0.0},
        {"at most every core", reads(0.03, 0.01, 8, 2), 0.0, 200.0, 0.01},
        // A group's counter: no thread count, the cores bound it.
        {"threads unknown", reads(0.03, 0.01, 0, 2), 0.0, 200.0, 0.01},
        // A child that ended in the span: its whole life's times arrive
        // in its parent's cutime, beyond what the live threads could use.
        {"reaped children's times", reads(0.012, 0.01, 1, 4, 0.008), 0.0, 120.0, 0.0},
        // A member that ended unreaped: its times leave the sum.
        {"the counter went back", reads(-0.02, 0.01, 1, 2), 0.001, 10.0, 0.0},
        // Growth no ceiling can place is carried one row's worth at most.
        {"the carry is bounded", reads(0.5, 0.01, 1, 2), 0.0, 100.0, 0.01},
        {"no span", reads(0.01, 0.0, 1, 2), 0.002, 0.0, 0.012},
    };
    for (const auto& c : cases) {
        const CpuShare share = cpu_share(c.reads, c.carry);
        EXPECT_NEAR(share.percent, c.percent, 1e-9) << c.why;
        EXPECT_NEAR(share.carry, c.carry_left, 1e-12) << c.why;
    }
}

TEST(CpuShare, ABusyThreadSampledFasterThanTheTicksReadsOneCoreAtEveryRow) {
    // 5 ms rows of a thread that is busy throughout, its counter moving in
    // 10 ms ticks: 0, 1, 1, 2, 2, ... ticks at the reads.
    double carry = 0.0;
    double shown = 0.0;
    for (int row = 1; row <= 40; ++row) {
        const double growth = (row % 2 == 1) ? 0.01 : 0.0;
        const CpuShare share = cpu_share(reads(growth, 0.005, 1, 2), carry);
        EXPECT_LE(share.percent, 100.0) << row;
        carry = share.carry;
        shown += share.percent / 100.0 * 0.005;
    }
    EXPECT_NEAR(shown + carry, 0.2, 1e-9);  // nothing lost
}

TEST(CpuShare, TheWholeRunIsTheSecondsOverTheSpanAtMostEveryCore) {
    EXPECT_DOUBLE_EQ(whole_run_cpu_percent(0.3, 1.0, 2), 30.0);
    // One tick counted in an empty block of 0.1 ms: not 10,000 %.
    EXPECT_DOUBLE_EQ(whole_run_cpu_percent(0.01, 0.0001, 2), 200.0);
    EXPECT_DOUBLE_EQ(whole_run_cpu_percent(0.01, 0.0, 2), 0.0);
    EXPECT_DOUBLE_EQ(whole_run_cpu_percent(-0.01, 1.0, 2), 0.0);
    EXPECT_DOUBLE_EQ(whole_run_cpu_percent(5.0, 1.0, 0), 100.0);  // at least one core
}
