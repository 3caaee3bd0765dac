#pragma once

// The text rules of both programs: UTF-8 as RFC 3629 has it (no overlong forms, no surrogates,
// nothing past U+10FFFF), Unicode white space, and cuts that never split a character.

#include <cstddef>
#include <string>
#include <string_view>

/// The UTF-8 sequence at the start of some bytes, as the one decoder of both programs reads it.
struct Utf8Sequence {
    /// Bytes of the well-formed sequence; 0 when it is ill-formed.
    std::size_t length = 0;
    char32_t code_point = 0;
    /// When ill-formed: the bytes that make up the fault (1 to 3), or 0 when the bytes end
    /// inside a sequence that more bytes could still complete.
    std::size_t fault_length = 0;
};

/// Appends the UTF-8 form of `code_point` (a scalar value: no surrogate, nothing past U+10FFFF).
void append_utf8(std::string& out, char32_t code_point);

/// Decodes the sequence at the start of `bytes`, which must not be empty.
Utf8Sequence decode_utf8(std::string_view bytes);

/// Length of the well-formed UTF-8 sequence at the start of `bytes` (not empty), or 0.
std::size_t utf8_sequence_length(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

/// Moves the UTF-8 sequence at the start of `bytes` (not empty) to `out`, or U+FFFD for one byte
/// when it is ill-formed.
void take_utf8_sequence(std::string& out, std::string_view& bytes);

/// The bytes with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

/// Where the characters of `bytes` end, leaving out a sequence that its last bytes begin and
/// more bytes could still complete: for text read or cut in chunks, so that no character is split.
std::size_t complete_utf8_prefix(std::string_view bytes);

/// White space and line ends: the separator categories, U+0009 to U+000D and U+0085.
bool is_unicode_white_space(char32_t c);

/// Trims leading and trailing Unicode white space.
std::string trim_unicode(std::string_view text);
/// Nothing but Unicode white space.
bool is_blank(std::string_view text);

/// The first character start at `at` or after it (`text.size()` when none): where dropping the
/// front of some text splits no character. A byte that is not a continuation byte starts one.
std::size_t character_start_at_or_after(std::string_view text, std::size_t at);

/// The last character start at `at` (below `text.size()`) or before it, 0 when none.
std::size_t character_start_at_or_before(std::string_view text, std::size_t at);

/// At most `max_bytes` of the text's front, without a character it would split.
std::string_view utf8_prefix_within(std::string_view text, std::size_t max_bytes);

/// The white space JSON allows between tokens: space, tab, line feed, carriage return.
inline constexpr std::string_view kJsonWhiteSpace = " \t\n\r";
bool is_json_white_space(char c);

/// ASCII letters folded, every other byte kept: the same in every locale, unlike std::tolower.
char ascii_to_lower(char c);
char ascii_to_upper(char c);
std::string ascii_lowercase(std::string_view text);
bool is_ascii_digit(char c);
bool is_ascii_alnum(char c);

/// Equal but for the case of ASCII letters (header names, media types, keywords).
bool ascii_iequals(std::string_view a, std::string_view b);
