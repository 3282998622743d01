// Host inventory parsers on fixture text, the readers on fixture folders,
// and the process-wide core count cache.
#include "host_inventory.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using namespace taskgauge;

namespace {
int online_processors() { return int(sysconf(_SC_NPROCESSORS_ONLN)); }
}  // namespace

TEST(ParseCpuinfo, CountsProcessorLinesAndFindsNameAndArchitecture) {
    const struct {
        const char* fixture;
        int processors;
        std::string model_name;
        std::string architecture;
    } cases[] = {
        {"cpuinfo/eight_processors", 8, "Intel(R) Xeon(R) Processor", "x86_64"},
        {"cpuinfo/capitalised_processor_key", 0, "X", "x86_64"},
        // Tab and blank before, blank after: only those are trimmed.
        {"cpuinfo/model_name_padded", 1, "Padded CPU Name", "x86_64"},
        // An empty name is a name: the later line is never reached.
        {"cpuinfo/model_name_empty_then_named", 1, "", "x86_64"},
        {"cpuinfo/model_name_without_colon_then_named", 1, "Second Line Name", "x86_64"},
        {"cpuinfo/architecture_key", 1, "Unknown", "aarch64"},
        {"cpuinfo/cpu_architecture_key", 1, "Unknown", "8"},
        {"cpuinfo/capitalised_architecture_only", 1, "Unknown", "x86_64"},
    };
    for (const auto& c : cases) {
        const std::string text = fixture_text(c.fixture);
        EXPECT_EQ(parse_cpuinfo_processor_count(text), c.processors) << c.fixture;
        EXPECT_EQ(parse_cpuinfo_model_name(text), c.model_name) << c.fixture;
        EXPECT_EQ(parse_cpuinfo_architecture(text), c.architecture) << c.fixture;
    }
    EXPECT_EQ(parse_cpuinfo_model_name("model name\t: keeps\r"), "keeps\r");
}

TEST(ParseMeminfo, TakesTheFirstMemTotalLineThatReads) {
    const struct {
        const char* fixture;
        double total_mb;
    } cases[] = {
        {"meminfo/memtotal_16384000_kb", 16000.0},
        {"meminfo/memtotal_without_unit", 0.0},
        {"meminfo/memtotal_without_unit_then_full_line", 2.0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_meminfo_total_mb(fixture_text(c.fixture)), c.total_mb) << c.fixture;
    }
}

TEST(HostReaders, ReadFixtureFoldersAndFallBackWhenFilesAreMissing) {
    const std::string host = fixture_path("host_eight_processors");
    const std::string missing = fixture_path("no_such_folder");
    EXPECT_EQ(read_cpu_cores(host), 8);
    EXPECT_EQ(get_total_ram_mb(host), 16000.0);
    EXPECT_EQ(get_cpu_type(host), "Intel(R) Xeon(R) Processor");
    EXPECT_EQ(get_cpu_architecture(host), "x86_64");

    EXPECT_EQ(read_cpu_cores(missing), online_processors());
    EXPECT_EQ(get_total_ram_mb(missing), 0.0);
    EXPECT_EQ(get_cpu_type(missing), "Unknown");
    EXPECT_EQ(get_cpu_architecture(missing), "Unknown");

    // A cpuinfo whose key is capitalised has no processor line to count.
    EXPECT_EQ(read_cpu_cores(fixture_path("host_capitalised_processor_key")), online_processors());
}

TEST(HostReaders, ReadTheRealHost) {
    EXPECT_EQ(read_cpu_cores(), online_processors());
    EXPECT_GT(get_total_ram_mb(), 0.0);
    EXPECT_FALSE(get_cpu_type().empty());
}

// Runs in a process of its own (ctest), so this is the first call.
TEST(CoreCountCache, KeepsTheFirstAnswerForTheLifeOfTheProcess) {
    EXPECT_EQ(get_cpu_cores(fixture_path("host_eight_processors")), 8);
    EXPECT_EQ(get_cpu_cores(fixture_path("host_four_processors")), 8);
    EXPECT_EQ(get_cpu_cores(), 8);
}
