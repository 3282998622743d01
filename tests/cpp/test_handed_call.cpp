// A call handed to a child forked ahead of it: one datagram of options and
// descriptors, taken whole or not at all; and what the child spent before
// its call taken off its totals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "cgroup.h"
#include "handed_call.h"
#include "tree_end.h"

namespace taskgauge {
namespace {

// SOCK_SEQPACKET keeps message boundaries, so a short or oversized message reaches the receiver as
// one unit, and it still reports the end once the peer closes. Each end has its own UniqueFd, so a
// test can close one side alone by resetting it.
struct Pair {
    UniqueFd server, child;
    Pair() {
        int ends[2];
        // EXPECT rather than ASSERT: a fatal assertion returns from its function, which a
        // constructor does not allow.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
        server = UniqueFd(ends[0]);
        child = UniqueFd(ends[1]);
    }
};

// Pipes whose write ends are handed over; a read end sees its pipe's end
// once every copy of the write end is closed.
struct Pipes {
    std::vector<UniqueFd> read_ends, write_ends;
    explicit Pipes(int count) {
        for (int i = 0; i < count; ++i) {
            int ends[2];
            EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            read_ends.emplace_back(ends[0]);
            write_ends.emplace_back(ends[1]);
        }
    }
    void close_write_ends() {
        for (UniqueFd& fd : write_ends) fd.reset();
    }
    // Whether each pipe has ended (no write end left anywhere).
    bool all_ended() const {
        // On a non-blocking pipe with nothing written, read gives 0 only when no write end is
        // open; while one remains it gives -1 (EAGAIN) instead of waiting. The caller must
        // therefore close its own write ends first. With no pipes at all the answer is true.
        for (const UniqueFd& fd : read_ends) {
            ::fcntl(fd.get(), F_SETFL, O_NONBLOCK);
            char byte = 0;
            if (::read(fd.get(), &byte, 1) != 0) return false;
        }
        return true;
    }
};

// Sends `data` with `fds` as SCM_RIGHTS, as a sender other than hand_call would.
void send_raw(int sock, const void* data, std::size_t size, const std::vector<int>& fds) {
    iovec io{const_cast<void*>(data), size};
    std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    // The length has to be set before CMSG_FIRSTHDR, which returns null when the control buffer is
    // too short for a header.
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    // CMSG_LEN leaves out the trailing padding that CMSG_SPACE reserves: for three descriptors on
    // 64-bit Linux, 28 bytes against 32.
    header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    ASSERT_EQ(::sendmsg(sock, &message, 0), ssize_t(size));
}

TEST(HandedCall, ArrivesWholeWithItsOptionsAndDescriptorsInOrder) {
    Pair pair;
    Pipes pipes(kHandedFds);
    int fds[kHandedFds];
    // These are borrowed numbers; `pipes` still owns the write ends and closes them when the test
    // ends.
    for (int i = 0; i < kHandedFds; ++i) fds[i] = pipes.write_ends[std::size_t(i)].get();
    HandedOptions options;
    options.wait_tree = 1;
    options.rebind = 2;
    options.grace_seconds = 0.25;
    ASSERT_TRUE(hand_call(pair.server.get(), options, fds));
    std::optional<HandedCall> call = take_handed_call(pair.child.get());
    ASSERT_TRUE(call);
    EXPECT_EQ(call->options.wait_tree, 1);
    EXPECT_EQ(call->options.rebind, 2);
    EXPECT_EQ(call->options.grace_seconds, 0.25);
    // Each received descriptor is the write end of its own pipe, in order.
    for (int i = 0; i < kHandedFds; ++i) {
        // The mark differs for each index, so the byte coming out of pipe i shows which received
        // descriptor fed it.
        const char mark = char('a' + i);
        ASSERT_EQ(::write(call->fds[i].get(), &mark, 1), 1);
        char got = 0;
        ASSERT_EQ(::read(pipes.read_ends[std::size_t(i)].get(), &got, 1), 1);
        EXPECT_EQ(got, mark);
    }
}

TEST(HandedCall, NoneAtTheSocketsEnd) {
    Pair pair;
    // With the peer closed and nothing queued, the receive meets the end of the socket instead of
    // waiting for a call.
    pair.server.reset();
    EXPECT_FALSE(take_handed_call(pair.child.get()));
}

TEST(HandedCall, ADatagramThatIsNotAWholeCallClosesWhatCame) {
    const HandedOptions options;
    struct Case {
        const char* what;
        std::size_t bytes;
        int descriptors;
    };
    // Each case departs from a whole call in one respect only, either the byte count or the number
    // of descriptors.
    for (const Case& c : {Case{"short options", 4, kHandedFds},
                          Case{"too few descriptors", sizeof options, 2},
                          Case{"too many descriptors", sizeof options, kHandedFds + 1},
                          Case{"no descriptors", sizeof options, 0}}) {
        SCOPED_TRACE(c.what);
        Pair pair;
        Pipes pipes(c.descriptors);
        std::vector<int> fds;
        for (const UniqueFd& fd : pipes.write_ends) fds.push_back(fd.get());
        if (fds.empty()) {
            ASSERT_EQ(::send(pair.server.get(), &options, c.bytes, 0), ssize_t(c.bytes));
        } else {
            send_raw(pair.server.get(), &options, c.bytes, fds);
        }
        // A datagram in flight holds its own references to the descriptors. Once the test's copies
        // are closed, a pipe can end only if the receiving side has let go of every copy that
        // came. The case without descriptors has no pipes, so there only the refusal is tested.
        pipes.close_write_ends();
        EXPECT_FALSE(take_handed_call(pair.child.get()));
        EXPECT_TRUE(pipes.all_ended());
    }
}

TEST(HandedCall, TheChildsUsageBeforeItsCallComesBack) {
    Pair pair;
    UsageTotals before;
    before.user_usec = 1200;
    before.minor_faults = 250;
    // This travels the other way from the call: the child's end sends and the server's end
    // receives.
    ASSERT_TRUE(send_usage_before(pair.child.get(), before));
    const std::optional<UsageTotals> got = receive_usage_before(pair.server.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->user_usec, 1200);
    EXPECT_EQ(got->minor_faults, 250);
    // The one message has been consumed, so after this close the next receive finds the end and
    // returns no value.
    pair.child.reset();
    EXPECT_FALSE(receive_usage_before(pair.server.get()));
}

TEST(UsageSince, EveryCounterGrowsButThePeakStands) {
    // The fields are filled by position, so reordering the members of UsageTotals would change
    // what these numbers mean.
    const UsageTotals before{1000, 500, 20000, 250, 1, 3, 4};
    const UsageTotals now{301000, 2500, 90000, 1250, 1, 10, 6};
    const UsageTotals since = usage_since(now, before);
    EXPECT_EQ(since.user_usec, 300000);
    EXPECT_EQ(since.system_usec, 2000);
    // A peak is a high-water mark, not a running sum: the later reading of 90000 stands, not the
    // difference of 70000.
    EXPECT_EQ(since.maxrss_kb, 90000);
    EXPECT_EQ(since.minor_faults, 1000);
    EXPECT_EQ(since.major_faults, 0);
    EXPECT_EQ(since.voluntary_switches, 7);
    EXPECT_EQ(since.involuntary_switches, 2);
}

TEST(GroupTotalsSince, CountersWhereBothReadingsHaveThem) {
    GroupTotals before;
    before.usage_usec = 1500;
    before.user_usec = 1000;
    before.system_usec = 500;
    before.stalls.cpu_some_usec = 40;
    before.memory_peak_bytes = 1 << 20;
    GroupTotals now;
    now.usage_usec = 11500;
    now.user_usec = 9000;
    now.system_usec = 2500;
    now.stalls.cpu_some_usec = 100;
    now.stalls.io_some_usec = 7;  // not in the earlier reading: kept as read
    now.memory_peak_bytes = 8 << 20;
    now.io_read_bytes = 4096;
    const GroupTotals since = group_totals_since(now, before);
    EXPECT_EQ(since.usage_usec, 10000);
    EXPECT_EQ(since.user_usec, 8000);
    EXPECT_EQ(since.system_usec, 2000);
    EXPECT_EQ(since.stalls.cpu_some_usec, 60);
    EXPECT_EQ(since.stalls.io_some_usec, 7);
    // The peak stays at the later 8 MiB, not 7 MiB, although both readings have one.
    EXPECT_EQ(since.memory_peak_bytes, 8 << 20);
    EXPECT_EQ(since.io_read_bytes, 4096);
    // Neither reading set this figure, so the result must not make one up.
    EXPECT_FALSE(since.stalls.memory_some_usec);
}

}  // namespace
}  // namespace taskgauge
