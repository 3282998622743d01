// taskgauge_pid's native core: reduction of readings, the pause between
// samples, and the drain of the runner's outcome pipe against real children.
#include "child_transport.h"
#include "gpu_queries.h"
#include "gpu_util_stats.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace taskgauge;

namespace {

struct SummaryCase {
    std::vector<double> readings;
    double mean;
    std::uint32_t max;
};

class Summary : public testing::TestWithParam<SummaryCase> {};

TEST_P(Summary, MeanMaxAndSamplesInRecordingOrder) {
    const SummaryCase& c = GetParam();
    GpuUtilStats stats;
    summarise_samples(c.readings, stats);
    EXPECT_EQ(stats.samples, c.readings);
    EXPECT_DOUBLE_EQ(stats.gpu_util_mean, c.mean);
    EXPECT_EQ(stats.gpu_util_max, c.max);
}

INSTANTIATE_TEST_SUITE_P(
    Readings, Summary,
    testing::Values(SummaryCase{{}, 0.0, 0}, SummaryCase{{30, 50, 70}, 50.0, 70},
                    SummaryCase{{70, 30}, 50.0, 70}, SummaryCase{{100}, 100.0, 100},
                    SummaryCase{{1, 2, 2, 1}, 1.5, 2}));

TEST(WholeMebibytes, DropsTheRemainder) {
    EXPECT_EQ(whole_mebibytes((1u << 20) - 1), 0u);
    EXPECT_EQ(whole_mebibytes(1u << 20), 1u);
    EXPECT_EQ(whole_mebibytes(1536ull * (1 << 20) + 7), 1536u);
    EXPECT_EQ(whole_mebibytes(~0ull), (~0ull) >> 20);
}

void ignore_signal(int) {}

// Only a lower bound: a sleep cut short by the signals would end after the
// first tick; a slow machine only makes it longer.
TEST(Pause, SignalsDoNotShortenIt) {
    struct sigaction action {};
    action.sa_handler = ignore_signal;  // no SA_RESTART: nanosleep sees EINTR
    struct sigaction previous {};
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval ticks{};
    ticks.it_interval.tv_usec = 5000;
    ticks.it_value.tv_usec = 5000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &ticks, nullptr), 0);

    const auto start = std::chrono::steady_clock::now();
    pause_for(0.05);
    const auto slept = std::chrono::steady_clock::now() - start;

    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(50));
}

// Forks a child that runs body with the write end, then _exits; returns what
// the drain collected.
ChildMessage drain_child(const std::function<void(int)>& body) {
    std::optional<PipeEnds> ends = make_pipe();
    EXPECT_TRUE(ends.has_value());
    const pid_t pid = fork();
    if (pid == 0) {
        close(ends->read_end.release());
        body(ends->write_end.get());
        _exit(0);
    }
    ends->write_end.reset();
    return collect_until_reaped(std::move(ends->read_end), pid);
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) _exit(3);
        done += static_cast<std::size_t>(n);
    }
}

class DrainSize : public testing::TestWithParam<std::size_t> {};

// 65535 fits the pipe; 10 MiB only arrives if the parent reads while the
// child is still writing.
TEST_P(DrainSize, MessageArrivesWhole) {
    std::string sent(GetParam(), '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 131 % 251);
    const ChildMessage got = drain_child([&](int fd) { write_all(fd, sent); });
    EXPECT_FALSE(got.read_failed);
    EXPECT_EQ(got.bytes.size(), sent.size());
    EXPECT_TRUE(got.bytes.view() == sent);
}

INSTANTIATE_TEST_SUITE_P(Bytes, DrainSize,
                         testing::Values(std::size_t{0}, std::size_t{1}, std::size_t{65535},
                                         std::size_t{65536 * 3 + 17}, std::size_t{10} << 20));

TEST(Drain, ChildKilledBeforeWritingGivesNothing) {
    const ChildMessage got = drain_child([](int) { raise(SIGKILL); });
    EXPECT_TRUE(got.bytes.empty());
    EXPECT_FALSE(got.read_failed);
}

TEST(Drain, ChildIsReapedExactlyOnce) {
    std::optional<PipeEnds> ends = make_pipe();
    ASSERT_TRUE(ends);
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    ends->write_end.reset();
    collect_until_reaped(std::move(ends->read_end), pid);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// The child leaves a process of its own holding the write end. The drain
// must return after the child ends with what the child wrote, while that
// process still runs (it waits for us to close release_write).
TEST(Drain, AProcessThatKeepsTheWriteEndDoesNotHoldIt) {
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    int grandchild_pid[2];
    ASSERT_EQ(pipe(grandchild_pid), 0);

    const ChildMessage got = drain_child([&](int fd) {
        close(release[1]);
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            char byte;
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        write_all(grandchild_pid[1], std::to_string(grandchild) + "\n");
        write_all(fd, "from the child");
    });
    close(release[0]);
    EXPECT_EQ(got.bytes.view(), "from the child");

    char text[32] = {};
    ASSERT_GT(read(grandchild_pid[0], text, sizeof text - 1), 0);
    const pid_t grandchild = static_cast<pid_t>(std::stol(text));
    EXPECT_EQ(kill(grandchild, 0), 0) << "the drain waited for the grandchild to end";
    close(release[1]);
    close(grandchild_pid[0]);
    close(grandchild_pid[1]);
}

TEST(UniqueFdTest, ClosesOnceAndHandsOver) {
    std::optional<PipeEnds> ends = make_pipe();
    ASSERT_TRUE(ends);
    const int fd = ends->read_end.get();
    UniqueFd moved = std::move(ends->read_end);
    EXPECT_FALSE(ends->read_end.valid());
    EXPECT_EQ(moved.get(), fd);
    moved.reset();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

}  // namespace
