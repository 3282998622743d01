// A call handed to a child that the fork server forked ahead of it: the
// child waits on its end of a SOCK_SEQPACKET pair, and the server hands it
// the call's descriptors and options in one datagram (SCM_RIGHTS). The child
// answers with what it spent before the call, which is not the call's.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "child_transport.h"
#include "tree_end.h"

namespace taskgauge {

// The fixed part of a handed call's datagram.
struct HandedOptions {
    std::int32_t wait_tree = 0;
    // Bit 0: the child's standard output is rebound to the caller's
    // sys.stdout; bit 1: its standard error likewise (see _streams).
    std::int32_t rebind = 0;
    double grace_seconds = 0.1;
};

// The call's descriptors, in the datagram's order.
enum HandedFd { kHandedControl, kHandedResult, kHandedReport, kHandedCallFile, kHandedStdout,
                kHandedStderr, kHandedFds };

struct HandedCall {
    HandedOptions options;
    UniqueFd fds[kHandedFds];
};

// Sends the call on sock (the server's end); false where the child's end
// has gone. The descriptors stay the sender's.
bool hand_call(int sock, const HandedOptions& options, const int (&fds)[kHandedFds]);

// Receives one handed call; none at the socket's end or on a datagram that
// is not a whole call (short, or its descriptors cut), whose descriptors are
// closed.
std::optional<HandedCall> take_handed_call(int sock);

// The child's answer once it holds its call: its own usage until then.
bool send_usage_before(int sock, const UsageTotals& usage);
std::optional<UsageTotals> receive_usage_before(int sock);

}  // namespace taskgauge
