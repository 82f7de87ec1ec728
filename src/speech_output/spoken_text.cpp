/*
 * Converts a Markdown answer into one stretch of speakable text. build_spoken_text splits the
 * input into lines, skips fenced code blocks after adding a fixed remark for the first one, and
 * passes every other line through speak_line. speak_line strips leading heading, quote and list
 * marks, drops link targets, and sends each space-separated piece through next_spoken_word. The
 * joined lines then lose every character in DROPPED_MARKS before sanitize_text bounds the result
 * to SPOKEN_TEXT_LIMIT.
 */
#include "speech_output/spoken_text.h"

#include <vector>

#include "base/text.h"

namespace tovan {
namespace {

// Spaces on both sides keep the remark apart from the text of the lines around it once everything
// is joined.
constexpr std::string_view CODE_REMARK = " There's code in the chat. ";
constexpr std::string_view LINE_MARKS = "#>-*+";
constexpr std::string_view DROPPED_MARKS = "*_`|~";

// Splits at '\n' and removes one trailing '\r' from each line that a '\n' ends, so CRLF input
// gives the same lines. A final newline adds no empty last line, and empty input gives no lines:
// "a\n" yields just "a".
std::vector<std::string_view> split_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Keeps a Markdown link's label and drops its target, as long as "[", "](" and ")" follow in
// that order; the rest of the line stays as written once one of them is missing.
std::string drop_link_targets(std::string_view line)
{
    std::string out;
    for (;;) {
        std::size_t open = line.find('[');
        std::size_t middle = open == std::string_view::npos ? open : line.find("](", open);
        std::size_t close = middle == std::string_view::npos ? middle : line.find(')', middle);
        if (close == std::string_view::npos) {
            out += line;
            return out;
        }
        out += line.substr(0, open);
        out += line.substr(open + 1, middle - open - 1);
        line = line.substr(close + 1);
    }
}

// Splits only at single spaces, so a run of spaces gives empty pieces that pass through and are
// rejoined unchanged.
std::string speak_words(std::string_view line)
{
    std::string out;
    std::size_t start = 0;
    for (;;) {
        std::size_t space = line.find(' ', start);
        std::string_view piece =
            line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        out += next_spoken_word(piece);
        if (space == std::string_view::npos) return out;
        out += ' ';
        start = space + 1;
    }
}

std::string speak_line(std::string_view trimmed)
{
    // Strips one leading run of LINE_MARKS, then the white space after it. "### Title" becomes
    // "Title", and a line of marks alone leaves nothing to speak.
    std::size_t marks = trimmed.find_first_not_of(LINE_MARKS);
    std::string_view rest = marks == std::string_view::npos ? std::string_view{} : trimmed.substr(marks);
    rest = trim_white_space_start(rest);
    return speak_words(drop_link_targets(rest));
}

} // namespace

std::string_view next_spoken_word(std::string_view piece)
{
    if ((piece.size() > 6 && piece.starts_with("http://")) || (piece.size() > 7 && piece.starts_with("https://")))
        return "a link";
    return piece;
}

std::string build_spoken_text(std::string_view markdown)
{
    std::string out;
    bool in_code = false;
    bool code_noted = false;
    // in_code flips on every fence line, so an unclosed fence hides every later line, and fence
    // lines themselves are never spoken.
    for (std::string_view line : split_lines(markdown)) {
        std::string_view trimmed = trim_white_space_start(line);
        if (trimmed.starts_with("```")) {
            // Only the first opening fence adds the remark; closing fences and later blocks add
            // nothing.
            if (!in_code && !code_noted) {
                out += CODE_REMARK;
                code_noted = true;
            }
            in_code = !in_code;
            continue;
        }
        if (in_code) continue;
        out += speak_line(trimmed);
        out += ' ';
    }
    std::string kept;
    kept.reserve(out.size());
    // Marks are removed inside words as well, so "snake_case" becomes "snakecase".
    for (char c : out)
        if (DROPPED_MARKS.find(c) == std::string_view::npos) kept += c;
    return sanitize_text(kept, SPOKEN_TEXT_LIMIT);
}

} // namespace tovan
