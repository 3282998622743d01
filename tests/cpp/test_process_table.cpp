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
        std::optional<std::int64_t> utime;  // none: the times do not convert
        std::int64_t stime;
        std::optional<int> parent;
    };
    const Case cases[] = {
        {"stat/plain", 250, 75, 1},
        {"stat/name_with_blank", 31, 9, 4242},
        // The first ')' would give utime 5555, stime 6666 and parent 9.
        {"stat/name_with_close_paren_and_fields", 12, 34, 4242},
        // Only a whole-file read sees the fields after the newline.
        {"stat/name_with_newline", 56, 78, 4242},
        {"stat/name_ending_in_close_paren_blank", 5, 6, 4242},
        // Too short to hold the times: 0 and 0, not a failure.
        {"stat/cut_before_times", 0, 0, 4242},
        // No ')' at all (no kernel writes that): no field can be located.
        {"stat/without_close_paren", 0, 0, 0},
        {"stat/utime_not_a_number", std::nullopt, 0, 4242},
        {"stat/utime_beyond_64_bits", std::nullopt, 0, 4242},
        // Converted as a leading integer: trailing text is ignored, a sign kept.
        {"stat/times_with_trailing_text", 17, -3, 4242},
        {"stat/parent_beyond_int", 1, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        const std::string text = fixture_text(c.fixture);
        const std::optional<StatTimes> times = parse_stat_times(text);
        ASSERT_EQ(times.has_value(), c.utime.has_value()) << c.fixture;
        if (times) {
            EXPECT_EQ(times->utime, *c.utime) << c.fixture;
            EXPECT_EQ(times->stime, c.stime) << c.fixture;
        }
        EXPECT_EQ(parse_stat_parent(text), c.parent) << c.fixture;
    }
}

TEST(ParseStat, ShortTextsNeverReadPastTheirEnd) {
    for (const char* text : {"", ")", "1 (x)", "1 (x) S", "1 (x) S 2", "(((", ")))"}) {
        const std::optional<StatTimes> times = parse_stat_times(text);
        ASSERT_TRUE(times.has_value()) << text;
        EXPECT_EQ(times->utime, 0) << text;
        EXPECT_EQ(times->stime, 0) << text;
    }
    EXPECT_EQ(parse_stat_parent("1 (x) S 2"), 2);
    EXPECT_EQ(parse_stat_parent("1 (x) S"), 0);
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
        {100, {10, 5, 1.0, true}},
        {201, {40, 20, 0.5, true}},   // a name that fakes an earlier field
        {300, {3, 2, 0.0, true}},     // zombie: no VmRSS, still valid
        {500, {0, 0, 0.0, false}},    // status but no stat
        {999, {0, 0, 0.0, false}},    // no such process
        {-1, {0, 0, 0.0, false}},
    };
    for (const auto& c : cases) {
        const ProcessInfo info = get_process_info(c.pid, root);
        EXPECT_EQ(info.valid, c.expected.valid) << c.pid;
        EXPECT_EQ(info.utime, c.expected.utime) << c.pid;
        EXPECT_EQ(info.stime, c.expected.stime) << c.pid;
        EXPECT_EQ(info.rss_mb, c.expected.rss_mb) << c.pid;
    }
}

TEST(GetProcessTreeInfo, SumsTheMembersThatCanBeRead) {
    const std::string root = fixture_path("proc_tree_with_child_lists");
    const ProcessInfo tree = get_process_tree_info({100, 200, 201, 300, 999}, root);
    EXPECT_TRUE(tree.valid);
    EXPECT_EQ(tree.utime, 10 + 20 + 40 + 3);
    EXPECT_EQ(tree.stime, 5 + 10 + 20 + 2);
    EXPECT_EQ(tree.rss_mb, 1.0 + 2.0 + 0.5);

    for (const std::set<int>& nobody : {std::set<int>{}, std::set<int>{998, 999}}) {
        const ProcessInfo none = get_process_tree_info(nobody, root);
        EXPECT_FALSE(none.valid);
        EXPECT_EQ(none.utime + none.stime, 0);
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
    const ProcessInfo before{100, 50, 0.0, true};
    const ProcessInfo after{150, 70, 0.0, true};
    const ProcessInfo invalid{150, 70, 0.0, false};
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calculate_cpu_percentage(c.previous, c.current, c.system_before, c.system_after,
                                           c.cores),
                  c.expected);
    }
}
