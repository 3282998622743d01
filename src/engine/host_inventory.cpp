// Host inventory readers (see host_inventory.h). They run once per
// process, before sampling, so plain strings are fine here.
#include "host_inventory.h"

#include "file_io.h"
#include "text_parsing.h"

#include <unistd.h>

#include <optional>

namespace taskgauge {

namespace {

// substr cuts at the end of the line, so a line shorter than the key compares unequal instead of
// reading past its end.
bool begins_with(std::string_view line, std::string_view key) {
    return line.substr(0, key.size()) == key;
}

// The trimmed text after the first ':' of the first line that begins with
// one of the keys and holds a ':'.
std::optional<std::string> keyed_value(std::string_view text,
                                       std::initializer_list<std::string_view> keys) {
    Lines lines(text);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        bool matches = false;
        for (std::string_view key : keys) matches = matches || begins_with(*line, key);
        if (!matches) continue;
        const std::size_t colon = line->find(':');
        // A matching line without a colon does not end the search; a later one may still supply
        // the value.
        if (colon == std::string_view::npos) continue;
        // Only the first colon separates, so later ones stay in the value: "model name : A: B"
        // gives "A: B". The result is a copy, independent of the text it was cut from.
        return std::string(trim_blanks_and_tabs(line->substr(colon + 1)));
    }
    return std::nullopt;
}

std::optional<std::string> read_text(std::string_view proc_root, std::string_view name) {
    FileText text;
    if (!text.read_whole(PathBuilder(proc_root).append("/").append(name).c_str())) {
        return std::nullopt;
    }
    // The view refers to the local FileText, so the text is copied out before that is destroyed.
    return std::string(text.view());
}

}  // namespace

// Two lines "processor : 0" and "processor : 1" give 2. Text without such a line gives 0, which
// read_cpu_cores takes as no answer.
int parse_cpuinfo_processor_count(std::string_view cpuinfo) {
    int count = 0;
    Lines lines(cpuinfo);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        if (begins_with(*line, "processor")) ++count;
    }
    return count;
}

std::string parse_cpuinfo_model_name(std::string_view cpuinfo) {
    return keyed_value(cpuinfo, {"model name"}).value_or("Unknown");
}

std::string parse_cpuinfo_architecture(std::string_view cpuinfo) {
    return keyed_value(cpuinfo, {"architecture", "cpu architecture"}).value_or("x86_64");
}

double parse_meminfo_total_mb(std::string_view meminfo) {
    Lines lines(meminfo);
    for (std::optional<std::string_view> line = lines.next(); line; line = lines.next()) {
        if (!begins_with(*line, "MemTotal:")) continue;
        if (const std::optional<double> kb = parse_label_number_unit(*line)) {
            // The factor is 1/1024, so 16384000 kB becomes 16000 MB. A MemTotal line that does not
            // parse is passed over and the search goes on.
            return *kb * 0.0009765625;
        }
    }
    return 0.0;
}

int read_cpu_cores(std::string_view proc_root) {
    if (const std::optional<std::string> cpuinfo = read_text(proc_root, "cpuinfo")) {
        const int count = parse_cpuinfo_processor_count(*cpuinfo);
        if (count > 0) return count;
    }
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf answers -1 on failure; the floor of 1 means callers never get a zero or negative
    // core count.
    return online > 0 ? int(online) : 1;
}

int get_cpu_cores(std::string_view proc_root) {
    // Read once per process: the factor of every CPU percentage stays the
    // same for the life of the process. Only the monitoring thread calls it.
    static int cached_cores = 0;
    // Zero can stand for "not read yet" because read_cpu_cores returns at least 1.
    if (cached_cores > 0) return cached_cores;
    cached_cores = read_cpu_cores(proc_root);
    return cached_cores;
}

double get_total_ram_mb(std::string_view proc_root) {
    const std::optional<std::string> meminfo = read_text(proc_root, "meminfo");
    return meminfo ? parse_meminfo_total_mb(*meminfo) : 0.0;
}

std::string get_cpu_type(std::string_view proc_root) {
    const std::optional<std::string> cpuinfo = read_text(proc_root, "cpuinfo");
    return cpuinfo ? parse_cpuinfo_model_name(*cpuinfo) : "Unknown";
}

std::string get_cpu_architecture(std::string_view proc_root) {
    const std::optional<std::string> cpuinfo = read_text(proc_root, "cpuinfo");
    // "Unknown" here means the file could not be read; a readable file without an architecture
    // line gives the parser's "x86_64" instead.
    return cpuinfo ? parse_cpuinfo_architecture(*cpuinfo) : "Unknown";
}

const HostInventory& host_inventory() {
    // The language runs this initialiser once, and threads arriving meanwhile wait for it. The
    // returned reference therefore names a finished object that is not written again.
    static const HostInventory inventory = [] {
        HostInventory facts;
        // Taken through the cache, so this count equals what get_cpu_cores answers elsewhere,
        // including when an earlier call had already filled it from another root.
        facts.cores = get_cpu_cores();
        facts.cpu_type = get_cpu_type();
        facts.cpu_architecture = get_cpu_architecture();
        facts.total_ram_mb = get_total_ram_mb();
        return facts;
    }();
    return inventory;
}

}  // namespace taskgauge
