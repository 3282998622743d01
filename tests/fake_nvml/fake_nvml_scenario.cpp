// Parser of the test double's scenario and register files.
#include "fake_nvml_scenario.h"

#include <algorithm>
#include <charconv>

namespace fake_nvml {
namespace {

// Cuts scenario and register text into records using string views. Both public parsers walk the
// text through one line loop; a scenario line is dispatched on its leading word, while a register
// line is parsed whole as a process. The field parsers return an empty optional on malformed
// input, and the caller then drops that line and carries on. The views point into the caller's
// text, but records hold copies, so they may outlive it.
constexpr std::string_view kBlanks = " \t\r";

std::string_view trim(std::string_view text) {
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    // A non-blank exists here, so the last search cannot fail: " ab " has first 1 and last 2,
    // giving length 2.
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Splits off the first blank-separated word; `rest` keeps the remainder, trimmed.
std::string_view next_word(std::string_view& rest) {
    rest = trim(rest);
    // With no blank left the search returns npos; clamping it to the size keeps the later
    // substr(end) from throwing.
    const size_t end = std::min(rest.find_first_of(kBlanks), rest.size());
    const std::string_view word = rest.substr(0, end);
    rest = trim(rest.substr(end));
    return word;
}

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::string_view word = next_word(text); !word.empty(); word = next_word(text)) {
        out.push_back(word);
    }
    return out;
}

// The whole text must be the number: "12x", "+1" and "" are rejected, and
// from_chars refuses a minus sign for unsigned types and out-of-range values.
template <typename T>
std::optional<T> parse_number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return {};
    return value;
}

// One bad entry rejects the whole list. "5," fails too: after the comma, start equals the size,
// and the empty remainder is not a number.
std::optional<std::vector<unsigned int>> parse_readings(std::string_view text) {
    std::vector<unsigned int> readings;
    size_t start = 0;
    while (true) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const auto reading = parse_number<unsigned int>(text.substr(start, comma - start));
        if (!reading) return {};
        readings.push_back(*reading);
        if (comma == text.size()) return readings;
        start = comma + 1;
    }
}

std::optional<Process> parse_process(std::string_view text) {
    const std::vector<std::string_view> fields = words(text);
    if (fields.size() != 3 && fields.size() != 4) return {};
    const auto device = parse_number<unsigned int>(fields[0]);
    const auto pid = parse_number<unsigned int>(fields[1]);
    const auto memory = fields[2] == "na" ? std::optional<unsigned long long>(kNotAvailable)
                                          : parse_number<unsigned long long>(fields[2]);
    if (!device || !pid || !memory) return {};
    Process process{*device, *pid, *memory, {}};
    if (fields.size() == 4) {
        auto readings = parse_readings(fields[3]);
        if (!readings) return {};
        process.sm_readings = std::move(*readings);
    }
    return process;
}

// `DEVICE PID TIMESTAMP_US SM_UTIL [MEM_UTIL]`.
std::optional<Sample> parse_sample(std::string_view text) {
    const std::vector<std::string_view> fields = words(text);
    if (fields.size() != 4 && fields.size() != 5) return {};
    const auto device = parse_number<unsigned int>(fields[0]);
    const auto pid = parse_number<unsigned int>(fields[1]);
    const auto time_stamp = parse_number<unsigned long long>(fields[2]);
    const auto sm = parse_number<unsigned int>(fields[3]);
    // A missing fifth field means 0, but a malformed one leaves mem empty, so the line is dropped
    // and not read as 0.
    const auto mem = fields.size() == 5 ? parse_number<unsigned int>(fields[4])
                                        : std::optional<unsigned int>(0);
    if (!device || !pid || !time_stamp || !sm || !mem) return {};
    return Sample{*device, *pid, *time_stamp, *sm, *mem};
}

// `major=M minor=N total=BYTES name=REST`: name= takes the rest of the line
// because device names hold blanks.
std::optional<Device> parse_device(std::string_view rest) {
    Device device;
    for (std::string_view word = next_word(rest); !word.empty(); word = next_word(rest)) {
        const size_t equals = word.find('=');
        if (equals == std::string_view::npos) return {};
        const std::string_view key = word.substr(0, equals);
        const std::string_view value = word.substr(equals + 1);
        if (key == "name") {
            // For "name=Fake GPU 2" the word ends at "Fake" and rest is "GPU 2"; both view the
            // same line, so the span from value's start to rest's end restores the full name with
            // its inner blanks. An empty rest may be a default view with a null pointer, which
            // must not enter that arithmetic.
            const std::string_view tail = rest.empty() ? value : std::string_view(
                value.data(), size_t(rest.data() + rest.size() - value.data()));
            device.name = std::string(trim(tail));
            return device;
        }
        std::optional<unsigned long long> number = parse_number<unsigned long long>(value);
        if (!number) return {};
        if (key == "total") {
            device.total_bytes = *number;
        } else if ((key == "major" || key == "minor") && *number <= 1000) {
            (key == "major" ? device.major : device.minor) = int(*number);
        } else {
            return {};
        }
    }
    // Keys that were not given keep the defaults of Device, so a bare `device` line still adds
    // one.
    return device;
}

// `OP STATUS [DEVICE] [call=N]`.
std::optional<Failure> parse_failure(std::string_view rest) {
    std::vector<std::string_view> fields = words(rest);
    std::optional<unsigned int> call;
    // The call= field is taken off the end first, so that the remaining two or three fields alone
    // tell whether a device was given.
    if (!fields.empty() && fields.back().substr(0, 5) == "call=") {
        call = parse_number<unsigned int>(fields.back().substr(5));
        if (!call || *call == 0) return {};
        fields.pop_back();
    }
    if (fields.size() != 2 && fields.size() != 3) return {};
    const auto status = parse_number<int>(fields[1]);
    if (!status || *status == 0) return {};
    Failure failure{std::string(fields[0]), *status, {}, call};
    if (fields.size() == 3) {
        failure.device = parse_number<unsigned int>(fields[2]);
        // An empty device matches every device, so a bad number must drop the line; keeping it
        // would widen the failure.
        if (!failure.device) return {};
    }
    return failure;
}

// List directives append, while a repeated log, register or count replaces the earlier value.
// Devices are looked up by position, so a dropped device line shifts the index of those after it.
void apply_directive(Scenario& scenario, std::string_view line) {
    std::string_view rest = line;
    const std::string_view directive = next_word(rest);
    if (directive == "log" && !rest.empty()) {
        scenario.log_path = std::string(rest);
    } else if (directive == "register" && !rest.empty()) {
        scenario.register_path = std::string(rest);
    } else if (directive == "device") {
        if (auto device = parse_device(rest)) scenario.devices.push_back(std::move(*device));
    } else if (directive == "count") {
        if (auto count = parse_number<unsigned int>(rest)) scenario.count = count;
    } else if (directive == "fail") {
        if (auto failure = parse_failure(rest)) scenario.failures.push_back(std::move(*failure));
    } else if (directive == "process") {
        if (auto process = parse_process(rest)) scenario.processes.push_back(std::move(*process));
    } else if (directive == "sample") {
        if (auto sample = parse_sample(rest)) scenario.samples.push_back(*sample);
    }
}

// Calls `take` with each trimmed line that is neither blank nor a comment.
template <typename Take>
void for_each_line(std::string_view text, bool only_finished, Take take) {
    while (!text.empty()) {
        const size_t newline = text.find('\n');
        if (newline == std::string_view::npos && only_finished) return;
        const std::string_view line = trim(text.substr(0, newline));
        // The npos case needs its own branch: npos + 1 wraps to 0, which would hand back the same
        // text and loop forever.
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        if (!line.empty() && line.front() != '#') take(line);
    }
}

}  // namespace

Scenario parse_scenario(std::string_view text) {
    Scenario scenario;
    for_each_line(text, false, [&](std::string_view line) { apply_directive(scenario, line); });
    return scenario;
}

std::vector<Process> parse_registered(std::string_view text) {
    std::vector<Process> processes;
    // In "0 41 100\n0 42 10" only pid 41 is returned: the tail would parse, but its 10 may be the
    // start of a longer number.
    for_each_line(text, true, [&](std::string_view line) {
        if (auto process = parse_process(line)) processes.push_back(std::move(*process));
    });
    return processes;
}

}  // namespace fake_nvml
