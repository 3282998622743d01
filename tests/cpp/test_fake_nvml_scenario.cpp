// The GPU library test double's scenario parser: what tests write must reach
// the double as meant, and a bad line must cost only itself.
#include "fake_nvml_scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using fake_nvml::parse_registered;
using fake_nvml::parse_scenario;
using fake_nvml::Scenario;

// One text holds all the directives, so a record that landed in the wrong list would upset a size
// check. The ASSERT_EQ on each size also guards the indexing after it: a short list ends the test
// instead of being read past its end.
TEST(FakeNvmlScenario, EveryDirectiveLandsInItsRecord) {
    const Scenario s = parse_scenario(
        "# two GPUs, one busy\n"
        "\n"
        "log /tmp/a dir/calls.log\r\n"
        "register /tmp/reg.txt\n"
        "device major=7 minor=5 total=17179869184 name=Fake T4  16GB \n"
        "device total=42\n"
        "count 3\n"
        "fail nvmlDeviceGetName 5 1\n"
        "  fail nvmlShutdown -3\n"
        "fail nvmlInit_v2 3 call=2\n"
        "fail nvmlDeviceGetHandleByIndex_v2 4 1 call=1\n"
        "process 1 111 1048576\n"
        "process 1 222 2097152 30,0,45\n"
        "process 0 333 na\n"
        "sample 1 222 1500 70\n"
        "sample 0 333 18446744073709551615 5 9\n");
    // The path is the rest of the line: its inner space stays, and the carriage return before the
    // newline is dropped.
    EXPECT_EQ(s.log_path, "/tmp/a dir/calls.log");
    EXPECT_EQ(s.register_path, "/tmp/reg.txt");

    ASSERT_EQ(s.devices.size(), 2u);
    EXPECT_EQ(s.devices[0].major, 7);
    EXPECT_EQ(s.devices[0].minor, 5);
    EXPECT_EQ(s.devices[0].total_bytes, 17179869184ull);
    // A name also runs to the end of its line, keeping the double space inside and losing the
    // trailing one, so it has to be the last key.
    EXPECT_EQ(s.devices[0].name, "Fake T4  16GB");
    // The second device line gives only total=42; major 8, minor 0 and the name are the defaults
    // for keys left out.
    EXPECT_EQ(s.devices[1].major, 8);
    EXPECT_EQ(s.devices[1].minor, 0);
    EXPECT_EQ(s.devices[1].total_bytes, 42u);
    EXPECT_EQ(s.devices[1].name, "Fake GPU");
    // The count is held apart from the device list: 3 here, with two devices described.
    EXPECT_EQ(s.count, 3u);

    ASSERT_EQ(s.failures.size(), 4u);
    EXPECT_EQ(s.failures[0].operation, "nvmlDeviceGetName");
    EXPECT_EQ(s.failures[0].status, 5);
    EXPECT_EQ(s.failures[0].device, 1u);
    // An absent device or call stays empty rather than 0, since 0 is itself a valid device index.
    EXPECT_FALSE(s.failures[0].call.has_value());
    EXPECT_EQ(s.failures[1].status, -3);
    EXPECT_FALSE(s.failures[1].device.has_value());
    EXPECT_EQ(s.failures[2].operation, "nvmlInit_v2");
    EXPECT_FALSE(s.failures[2].device.has_value());
    // The bare number after the status is a device, while call= is recognised by its key, so this
    // line sets a call and no device.
    EXPECT_EQ(s.failures[2].call, 2u);
    EXPECT_EQ(s.failures[3].device, 1u);
    EXPECT_EQ(s.failures[3].call, 1u);

    ASSERT_EQ(s.processes.size(), 3u);
    EXPECT_EQ(s.processes[0].pid, 111u);
    EXPECT_TRUE(s.processes[0].sm_readings.empty());
    EXPECT_EQ(s.processes[1].device, 1u);
    EXPECT_EQ(s.processes[1].memory_bytes, 2097152u);
    EXPECT_EQ(s.processes[1].sm_readings, (std::vector<unsigned int>{30, 0, 45}));
    // The word na becomes the marker for an unavailable figure, not 0 bytes.
    EXPECT_EQ(s.processes[2].memory_bytes, fake_nvml::kNotAvailable);

    ASSERT_EQ(s.samples.size(), 2u);
    EXPECT_EQ(s.samples[0].device, 1u);
    EXPECT_EQ(s.samples[0].pid, 222u);
    EXPECT_EQ(s.samples[0].time_stamp, 1500u);
    EXPECT_EQ(s.samples[0].sm_util, 70u);
    // The last sample figure is optional and reads as 0 when left out.
    EXPECT_EQ(s.samples[0].mem_util, 0u);
    // This is the largest 64-bit unsigned value; a parse through a signed or floating type would
    // not keep it.
    EXPECT_EQ(s.samples[1].time_stamp, 18446744073709551615ull);
    EXPECT_EQ(s.samples[1].mem_util, 9u);
}

// Each bad line is parsed ahead of one good process line. 4294967296 is one past 32 bits, and a
// fail status of 0 is refused because 0 is NVML's success code.
TEST(FakeNvmlScenario, MalformedLinesAreSkippedAlone) {
    const std::vector<std::string> bad_lines = {
        "device major=x", "device major=8 colour=red", "device 8 0", "device major=-1",
        "device minor=4294967296", "device total=99999999999999999999",
        "count", "count -1", "count 2 3",
        "fail nvmlInit_v2", "fail nvmlInit_v2 0", "fail nvmlInit_v2 x", "fail nvmlInit_v2 3 -1",
        "fail nvmlInit_v2 3 1 2", "fail nvmlInit_v2 3 call=0", "fail nvmlInit_v2 3 call=x",
        "fail nvmlInit_v2 3 call=", "fail nvmlInit_v2 call=2", "fail nvmlInit_v2 3 call=1 1",
        "process 0 1", "process 0 1 2 3 4", "process 0 -1 2", "process 0 1 2 30,,40",
        "process 0 1 2 30,", "process 0 1 2 +5", "process 0 1 NA",
        "sample 0 1 2", "sample 0 1 2 3 4 5", "sample 0 1 x 3", "sample 0 1 2 -3",
        "sample 0 1 2 3 x",
        "log", "register   ", "frobnicate 1",
    };
    for (const std::string& bad : bad_lines) {
        const Scenario s = parse_scenario(bad + "\nprocess 0 7 8\n");
        // A half-read line must leave no record behind, not even one filled with defaults.
        EXPECT_TRUE(s.devices.empty() && s.failures.empty() && !s.count && s.log_path.empty() &&
                    s.register_path.empty() && s.samples.empty())
            << bad;
        // Exactly one process shows both that a bad process line added nothing and that parsing
        // went on to the next line.
        ASSERT_EQ(s.processes.size(), 1u) << bad;
        EXPECT_EQ(s.processes[0].pid, 7u) << bad;
    }
}

TEST(FakeNvmlScenario, RegisterFileTakesOnlyFinishedLines) {
    // The last line has no newline yet: its writer may still be writing it.
    const auto processes = parse_registered("# children\n0 100 5 10,20\nbad line\n1 200 6\n0 300 1");
    // Lines here carry no directive word. Of the five, the comment, the bad line and the
    // unfinished one drop out, leaving pids 100 and 200 in file order.
    ASSERT_EQ(processes.size(), 2u);
    EXPECT_EQ(processes[0].pid, 100u);
    EXPECT_EQ(processes[0].sm_readings, (std::vector<unsigned int>{10, 20}));
    EXPECT_EQ(processes[1].device, 1u);
    EXPECT_EQ(processes[1].memory_bytes, 6u);
}
