// Scanners for /proc text (see text_parsing.h).
#include "text_parsing.h"

#include <charconv>
#include <limits>
#include <system_error>

namespace taskgauge {

std::optional<std::string_view> Lines::next() {
    if (pos_ >= text_.size()) return std::nullopt;
    const std::size_t end = text_.find('\n', pos_);
    const std::size_t stop = end == std::string_view::npos ? text_.size() : end;
    const std::string_view line = text_.substr(pos_, stop - pos_);
    // Steps over the newline. After a last line without one, pos_ is size() + 1, so the end test
    // is >=. "a\n" yields one line, and a blank line yields an empty view rather than none.
    pos_ = stop + 1;
    return line;
}

std::string_view Tokens::next() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && !is_blank(text_[pos_])) ++pos_;
    // With only blanks left, begin equals size(), which substr accepts, giving the empty view that
    // marks the end.
    return text_.substr(begin, pos_ - begin);
}

std::optional<std::int64_t> parse_int64_at(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    const std::size_t digits = pos;
    // Accumulate toward the sign, so the most negative value still fits.
    std::int64_t value = 0;
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        const int d = text[pos] - '0';
        if (negative) {
            // Tests before multiplying, since signed overflow is undefined. Division truncates
            // toward zero: for d = 8 the limit is -922337203685477580, so that value passes and
            // becomes exactly kMin; for d = 9 the limit is -922337203685477579 and it is refused.
            if (value < (kMin + d) / 10) return std::nullopt;
            value = value * 10 - d;
        } else {
            if (value > (kMax - d) / 10) return std::nullopt;
            value = value * 10 + d;
        }
    }
    // No digit was consumed, as for empty text or a lone "-".
    if (pos == digits) return std::nullopt;
    return value;
}

std::optional<double> parse_label_number_unit(std::string_view line) {
    Tokens tokens(line);
    // The label is whatever the first token is; its colon is not checked. "Label:2048 kB" fails,
    // because "kB" is then taken as the number.
    if (tokens.next().empty()) return std::nullopt;
    std::string_view number = tokens.next();
    if (number.empty()) return std::nullopt;
    // from_chars takes no '+', and no locale: a decimal point is always '.'.
    const bool plus = number.front() == '+';
    const char* first = number.data() + (plus ? 1 : 0);
    const char* last = number.data() + number.size();
    // from_chars accepts a minus itself, so without this test "+-5" would parse as -5.
    if (plus && first != last && *first == '-') return std::nullopt;
    double value = 0.0;
    const std::from_chars_result parsed = std::from_chars(first, last, value);
    if (parsed.ec != std::errc()) return std::nullopt;
    // A unit glued to the number ("2048kB") is still a unit word.
    if (parsed.ptr == last && tokens.next().empty()) return std::nullopt;
    return value;
}

std::string_view trim_blanks_and_tabs(std::string_view text) {
    const std::size_t begin = text.find_first_not_of(" \t");
    // Text with nothing but blanks returns here, so the search from the back is sure to find a
    // character.
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

}  // namespace taskgauge
