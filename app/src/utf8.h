#pragma once

#include <cstddef>
#include <string_view>

/// The UTF-8 sequence at the start of some bytes, as the one decoder of the program reads it
/// (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
struct Utf8Sequence {
    /// Bytes of the well-formed sequence; 0 when it is ill-formed.
    std::size_t length = 0;
    char32_t code_point = 0;
    /// When ill-formed: the bytes that make up the fault (1 to 3), or 0 when the bytes end
    /// inside a sequence that more bytes could still complete.
    std::size_t fault_length = 0;
};

/// Decodes the sequence at the start of `bytes`, which must not be empty.
Utf8Sequence decode_utf8(std::string_view bytes);

/// Where the characters of `bytes` end, leaving out a sequence that its last bytes begin and
/// more bytes could still complete: for text read or cut in chunks, so that no character is split.
std::size_t complete_utf8_prefix(std::string_view bytes);
