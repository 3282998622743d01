// Hand-written scanners for /proc text: lines, blank-separated tokens and
// numbers, with no allocation and no exceptions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace taskgauge {

// Space, tab, newline, vertical tab, form feed, carriage return.
inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Lines without their newline; a last line without one still counts, and
// an empty text has no line at all.
class Lines {
public:
    explicit Lines(std::string_view text) : text_(text) {}
    std::optional<std::string_view> next();

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// Maximal runs of non-blank characters; an empty view at the end.
class Tokens {
public:
    explicit Tokens(std::string_view text) : text_(text) {}
    std::string_view next();
    std::size_t position() const { return pos_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
};

// At pos, after any blanks: an optional sign and base-10 digits that fit a
// signed 64-bit integer. On success pos moves past the digits; otherwise
// none, and pos is unspecified.
std::optional<std::int64_t> parse_int64_at(std::string_view text, std::size_t& pos);

// "Label: 2048 kB": a label word, a number and a unit word (not checked), as
// a stream would extract them. None unless all three are there.
std::optional<double> parse_label_number_unit(std::string_view line);

// Trims space and tab, front then back; other characters stay.
std::string_view trim_blanks_and_tabs(std::string_view text);

}  // namespace taskgauge
