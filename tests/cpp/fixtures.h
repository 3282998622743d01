// Where the fixture files are, and reading one as text.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string fixture_path(const std::string& name) {
    return std::string(TASKGAUGE_FIXTURES) + "/" + name;
}

inline std::string fixture_text(const std::string& name) {
    std::ifstream in(fixture_path(name), std::ios::binary);
    if (!in) throw std::runtime_error("missing fixture " + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}
