// The process-table parsers on fixture text, the readers on fixture
// folders (with and without the kernel's per-task child lists), and the CPU
// percentage arithmetic.
#include "process_table.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace taskgauge;

TEST(IsAllDigits, AcceptsOnlyNonEmptyAsciiDigits) {
    const struct {
        std::string text;
        bool expected;
    } cases[] = {
        {"", false}, {"123", true}, {"0", true},  {"12a", false},
        {"-1", false}, {"+1", false}, {" 1", false}, {"\xd9\xa3", false},  // Arabic-Indic three
    };
    for (const auto& c : cases) EXPECT_EQ(is_all_digits(c.text), c.expected) << c.text;
}

TEST(SafeStoi, ConvertsDigitsThatFitAnIntAndLeavesTheOutputOtherwise) {
    const struct {
        std::string text;
        bool converts;
        int value;
    } cases[] = {
        {"2147483647", true, 2147483647},
        {"007", true, 7},
        {"0", true, 0},
        {"2147483648", false, 0},
        {"99999999999999999999999", false, 0},
        {"", false, 0},
        {"+5", false, 0},
        {"-5", false, 0},
        {"5 ", false, 0},
    };
    for (const auto& c : cases) {
        int out = -42;
        EXPECT_EQ(safe_stoi(c.text, out), c.converts) << c.text;
        EXPECT_EQ(out, c.converts ? c.value : -42) << c.text;
    }
}

TEST(ParseStat, CountsFieldsFromTheLastCloseParen) {
    struct Case {
        const char* fixture;
        std::optional<StatTimes> times;  // none: a time does not convert
        std::optional<int> parent;
        std::optional<char> state;
    };
    const Case cases[] = {
        {"stat/plain", StatTimes{250, 75, 7, 3}, 1, 'S'},
        {"stat/name_with_blank", StatTimes{31, 9, 7, 3}, 4242, 'S'},
        // The first ')' would give utime 5555, stime 6666 and parent 9.
        {"stat/name_with_close_paren_and_fields", StatTimes{12, 34, 7, 3}, 4242, 'S'},
        // ... and here cutime 7777, cstime 8888 and state R.
        {"stat/name_with_close_paren_and_child_times", StatTimes{12, 34, 56, 78}, 4242, 'S'},
        // Children's times are read apart from the process's own.
        {"stat/reaper_with_children_times", StatTimes{250, 75, 1200, 340}, 4242, 'S'},
        {"stat/zombie", StatTimes{9, 8, 0, 0}, 4242, 'Z'},
        // Only a whole-file read sees the fields after the newline.
        {"stat/name_with_newline", StatTimes{56, 78, 7, 3}, 4242, 'S'},
        {"stat/name_ending_in_close_paren_blank", StatTimes{5, 6, 7, 3}, 4242, 'S'},
        // Too short to hold the four times: all 0, not a failure.
        {"stat/cut_before_times", StatTimes{}, 4242, 'S'},
        {"stat/cut_before_cstime", StatTimes{}, 4242, 'S'},
        // No ')' at all (no kernel writes that): no field can be located.
        {"stat/without_close_paren", StatTimes{}, 0, std::nullopt},
        {"stat/utime_not_a_number", std::nullopt, 4242, 'S'},
        {"stat/utime_beyond_64_bits", std::nullopt, 4242, 'S'},
        {"stat/cstime_not_a_number", std::nullopt, 4242, 'S'},
        // Converted as a leading integer: trailing text is ignored, a sign kept.
        {"stat/times_with_trailing_text", StatTimes{17, -3, 7, 3}, 4242, 'S'},
        {"stat/parent_beyond_int", StatTimes{1, 2, 7, 3}, std::nullopt, 'S'},
    };
    for (const Case& c : cases) {
        const std::string text = fixture_text(c.fixture);
        const std::optional<StatTimes> times = parse_stat_times(text);
        ASSERT_EQ(times.has_value(), c.times.has_value()) << c.fixture;
        if (times) {
            EXPECT_EQ(times->utime, c.times->utime) << c.fixture;
            EXPECT_EQ(times->stime, c.times->stime) << c.fixture;
            EXPECT_EQ(times->cutime, c.times->cutime) << c.fixture;
            EXPECT_EQ(times->cstime, c.times->cstime) << c.fixture;
        }
        EXPECT_EQ(parse_stat_parent(text), c.parent) << c.fixture;
        EXPECT_EQ(parse_stat_state(text), c.state) << c.fixture;
    }
}

TEST(ParseStat, TheNameRunsFromTheFirstOpenToTheLastCloseParen) {
    const struct {
        const char* fixture;
        std::optional<std::string_view> name;
    } cases[] = {
        {"stat/plain", "python3"},
        {"stat/name_with_blank", "Web Content"},
        {"stat/name_with_close_paren_and_fields", "x) R 9 9 9 0 -1 0 1 2 3 4 5555 6666 (y"},
        {"stat/name_with_newline", "two\nlines"},
        {"stat/name_ending_in_close_paren_blank", "a) "},
        {"stat/without_close_paren", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_stat_name(fixture_text(c.fixture)), c.name) << c.fixture;
    }
    EXPECT_EQ(parse_stat_name("1 () S"), "");
    EXPECT_EQ(parse_stat_name(") 1 ("), std::nullopt);
}

TEST(ParseStat, ShortTextsNeverReadPastTheirEnd) {
    for (const char* text : {"", ")", "1 (x)", "1 (x) S", "1 (x) S 2", "(((", ")))"}) {
        const std::optional<StatTimes> times = parse_stat_times(text);
        ASSERT_TRUE(times.has_value()) << text;
        EXPECT_EQ(times->utime + times->stime + times->cutime + times->cstime, 0) << text;
    }
    EXPECT_EQ(parse_stat_parent("1 (x) S 2"), 2);
    EXPECT_EQ(parse_stat_parent("1 (x) S"), 0);
    EXPECT_EQ(parse_stat_state("1 (x) R"), 'R');
    EXPECT_EQ(parse_stat_state("1 (x) "), std::nullopt);
    EXPECT_EQ(parse_stat_state("1 (x"), std::nullopt);
}

TEST(ParseStatus, TakesTheFirstVmRssLineOnly) {
    const struct {
        const char* fixture;
        double rss_mb;
    } cases[] = {
        {"status/vmrss_2048_kb", 2.0},
        {"status/without_vmrss", 0.0},
        // The unreadable first line decides; the full line after it is not used.
        {"status/vmrss_without_unit_then_full_line", 0.0},
        {"status/vmrss_unit_glued", 1.5},
        {"status/vmrss_label_not_at_line_start", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_status_rss_mb(fixture_text(c.fixture)), c.rss_mb) << c.fixture;
    }
}

TEST(ParseSystemCpuTime, SumsTheCountersOfTheFirstLine) {
    const struct {
        const char* fixture;
        std::optional<std::int64_t> total;
    } cases[] = {
        {"proc_stat/counters_1_to_10", 55},
        {"proc_stat/empty", std::nullopt},
        {"proc_stat/empty_first_line", 0},
        // Counting stops at the first counter that does not read.
        {"proc_stat/counter_not_a_number", 300},
        {"proc_stat/counter_beyond_64_bits", 100},
        // Counters that fit one by one but not summed stay at the limit.
        {"proc_stat/counters_summing_beyond_64_bits", std::numeric_limits<std::int64_t>::max()},
        {"proc_stat/counters_summing_below_64_bits", std::numeric_limits<std::int64_t>::min()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_system_cpu_time(fixture_text(c.fixture)), c.total) << c.fixture;
    }
}

TEST(GetSystemCpuTime, RaisesOnlyWhenTheFileIsMissingOrEmpty) {
    EXPECT_EQ(get_system_cpu_time(fixture_path("proc_tree_with_child_lists")), 55);
    try {
        get_system_cpu_time(fixture_path("no_such_folder"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot open /proc/stat");
    }
    try {
        get_system_cpu_time(fixture_path("proc_with_empty_stat"));
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot read from /proc/stat");
    }
    EXPECT_GT(get_system_cpu_time(), 0);
}

TEST(GetProcessInfo, ReadsTimesAndMemoryOfOneProcess) {
    const std::string root = fixture_path("proc_tree_with_child_lists");
    const struct {
        int pid;
        ProcessInfo expected;
    } cases[] = {
        {100, {10, 5, 7, 3, 1.0, true}},
        {201, {40, 20, 7, 3, 0.5, true}},   // a name that fakes an earlier field
        {300, {3, 2, 7, 3, 0.0, true}},     // zombie: no VmRSS, still valid
        {500, {0, 0, 0, 0, 0.0, false}},    // status but no stat
        {999, {0, 0, 0, 0, 0.0, false}},    // no such process
        {-1, {0, 0, 0, 0, 0.0, false}},
    };
    for (const auto& c : cases) {
        const ProcessInfo info = get_process_info(c.pid, root);
        EXPECT_EQ(info.valid, c.expected.valid) << c.pid;
        EXPECT_EQ(info.utime, c.expected.utime) << c.pid;
        EXPECT_EQ(info.stime, c.expected.stime) << c.pid;
        EXPECT_EQ(info.cutime, c.expected.cutime) << c.pid;
        EXPECT_EQ(info.cstime, c.expected.cstime) << c.pid;
        EXPECT_EQ(info.rss_mb, c.expected.rss_mb) << c.pid;
    }
}

TEST(GetProcessTreeInfo, SumsTheMembersThatCanBeRead) {
    const std::string root = fixture_path("proc_tree_with_child_lists");
    const ProcessInfo tree = get_process_tree_info({100, 200, 201, 300, 999}, root);
    EXPECT_TRUE(tree.valid);
    EXPECT_EQ(tree.utime, 10 + 20 + 40 + 3);
    EXPECT_EQ(tree.stime, 5 + 10 + 20 + 2);
    EXPECT_EQ(tree.cutime, 4 * 7);
    EXPECT_EQ(tree.cstime, 4 * 3);
    EXPECT_EQ(total_cpu_ticks(tree), (10 + 20 + 40 + 3) + (5 + 10 + 20 + 2) + 4 * (7 + 3));
    EXPECT_EQ(tree.rss_mb, 1.0 + 2.0 + 0.5);

    for (const std::set<int>& nobody : {std::set<int>{}, std::set<int>{998, 999}}) {
        const ProcessInfo none = get_process_tree_info(nobody, root);
        EXPECT_FALSE(none.valid);
        EXPECT_EQ(total_cpu_ticks(none), 0);
    }
}

// Both folders describe the same table: one with the kernel's per-task child
// lists (a child listed under the thread that forked it), one without, which
// makes the walk fall back to one scan with a parent map.
class Descendants : public testing::TestWithParam<const char*> {};

TEST_P(Descendants, AreTheRootAndEveryProcessBelowIt) {
    const std::string root = fixture_path(GetParam());
    const struct {
        int pid;
        std::set<int> expected;
    } cases[] = {
        {100, {100, 200, 201, 300}},
        {1, {1, 100, 200, 201, 300, 400}},
        {200, {200, 300}},
        {300, {300}},
        {999, {999}},  // no such process: the root alone
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_all_descendants(c.pid, root), c.expected) << c.pid;
        EXPECT_EQ(get_all_descendants_by_scan(c.pid, root), c.expected) << c.pid;
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, Descendants,
                         testing::Values("proc_tree_with_child_lists",
                                         "proc_tree_without_child_lists"));

// Where child lists exist they are what the walk reads: a child that is
// listed but whose stat is already gone is found only through the list.
TEST(Descendants, ComeFromChildListsWhereTheKernelHasThem) {
    const std::string root = fixture_path("proc_child_listed_without_stat");
    EXPECT_EQ(get_all_descendants(10, root), (std::set<int>{10, 11}));
    EXPECT_EQ(get_all_descendants_by_scan(10, root), std::set<int>{10});
}

TEST(Descendants, WithoutAProcessFolderAreTheRootAlone) {
    EXPECT_EQ(get_all_descendants(7, fixture_path("no_such_folder")), std::set<int>{7});
    EXPECT_EQ(get_all_descendants_by_scan(7, fixture_path("no_such_folder")), std::set<int>{7});
}

// The live table: both walks agree on a real tree of a child and two
// grandchildren, one of them forked by a second thread of the child.
TEST(Descendants, OfALiveTreeAgreeBetweenChildListsAndScan) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        for (int i = 0; i < 2; ++i) {
            if (fork() == 0) {
                pause();
                _exit(0);
            }
        }
        (void)!write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);

    const std::set<int> walked = get_all_descendants(child);
    const std::set<int> scanned = get_all_descendants_by_scan(child);
    EXPECT_EQ(walked.size(), 3u);
    EXPECT_EQ(walked, scanned);
    EXPECT_EQ(walked.count(child), 1u);

    for (auto it = walked.rbegin(); it != walked.rend(); ++it) kill(*it, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(CalculateCpuPercentage, ScalesTheProcessShareOfSystemTimeByTheCores) {
    const ProcessInfo before{100, 50, 0, 0, 0.0, true};
    const ProcessInfo after{150, 70, 0, 0, 0.0, true};
    const ProcessInfo invalid{150, 70, 0, 0, 0.0, false};
    // A member that ended and was reaped by its parent: its 30 ticks left
    // utime/stime and reappear in the parent's cutime/cstime, and 10 more
    // were used meanwhile.
    const ProcessInfo reaped{100, 40, 25, 15, 0.0, true};
    const struct {
        ProcessInfo previous;
        ProcessInfo current;
        std::int64_t system_before;
        std::int64_t system_after;
        int cores;
        double expected;
    } cases[] = {
        {before, after, 1000, 1400, 4, 70.0},
        {before, after, 1000, 1000, 4, 0.0},   // system time did not move
        {before, after, 1400, 1000, 4, 0.0},   // or went back
        {after, before, 1000, 1400, 4, 0.0},   // a member left: never negative
        {invalid, after, 1000, 1400, 4, 0.0},
        {before, invalid, 1000, 1400, 4, 0.0},
        {before, after, 0, 70, 2, 200.0},      // no upper limit
        {before, reaped, 0, 100, 1, 30.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calculate_cpu_percentage(c.previous, c.current, c.system_before, c.system_after,
                                           c.cores),
                  c.expected);
    }
}

TEST(CalculateCpuPercentage, OverElapsedTimeStandsInForTheSystemTotal) {
    const ProcessInfo before{100, 50, 0, 0, 0.0, true};
    const ProcessInfo after{150, 70, 0, 0, 0.0, true};
    const ProcessInfo children{100, 50, 60, 10, 0.0, true};
    const ProcessInfo invalid{150, 70, 0, 0, 0.0, false};
    const struct {
        ProcessInfo previous;
        ProcessInfo current;
        std::int64_t elapsed_ns;
        long ticks_per_second;
        int cores;
        double expected;
    } cases[] = {
        // 70 ticks in 1 s at 100 ticks/s: 70% of one core, whatever the cores.
        {before, after, 1000000000, 100, 4, 70.0},
        {before, after, 1000000000, 100, 1, 70.0},
        {before, children, 500000000, 100, 2, 140.0},  // children's times count
        // One tick within 1 ms: a single sample can read far above the cores.
        {before, ProcessInfo{101, 50, 0, 0, 0.0, true}, 1000000, 100, 2, 1000.0},
        {before, after, 0, 100, 4, 0.0},               // no time passed
        {before, after, -5, 100, 4, 0.0},
        {after, before, 1000000000, 100, 4, 0.0},      // never negative
        {invalid, after, 1000000000, 100, 4, 0.0},
        {before, invalid, 1000000000, 100, 4, 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(calculate_cpu_percentage_over(c.previous, c.current, c.elapsed_ns,
                                                       c.ticks_per_second, c.cores),
                         c.expected)
            << c.elapsed_ns;
    }
}
