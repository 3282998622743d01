// Helpers for C++ tests that drive the GPU library test double: write a
// scenario, point the double at it, read its call log.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

inline std::string temp_dir() {
    const char* dir = std::getenv("TASKGAUGE_TEST_TMP");
    return dir != nullptr ? dir : "/tmp";
}

inline std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Writes a scenario (with a fresh call log) and points the double at it; the
// double reads it at its next initialisation. Returns the call log's path.
inline std::string use_scenario(const std::string& name, const std::string& body) {
    const std::string scenario = temp_dir() + "/" + name + ".scenario";
    const std::string log = temp_dir() + "/" + name + ".log";
    std::remove(log.c_str());
    std::ofstream(scenario) << "log " << log << "\n" << body;
    setenv("FAKE_NVML_SCENARIO", scenario.c_str(), 1);
    return log;
}

}  // namespace test_support
