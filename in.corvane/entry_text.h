#pragma once

// The entry text under a cursor: character classes, fields, quoted text and
// the small pieces every value parser is made of. A cursor always points
// into a NUL-terminated entry text and never moves past its terminating NUL.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

// Character classes of the POSIX locale; octets above 127 belong to none.
// Own functions keep negative char values away from <cctype>.

inline bool is_space(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

inline bool is_alpha(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

inline bool is_alnum(int c)
{
    return is_alpha(c) || is_digit(c);
}

// The value of one hexadecimal digit, or -1 for any other character.
int hex_value(int c);

char *take_string(const char **cursor, char *buffer, std::size_t *size);
bool is_host_name(const char *text);
void next_field(const char **cursor);
void skip_blanks(const char **cursor);
void fold_lower(char *text);
int take_hex_octet(const char **cursor, std::uint8_t *octet);

inline bool begins_with(const char *text, const char *prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// snprintf's "%s", cut at the buffer's end, without the formatter: this runs
// several times for every entry of a load.
template <std::size_t size> void copy_text(char (&buffer)[size], const char *text)
{
    const std::size_t length = strnlen(text, size - 1);
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// Written text for a message: at most this many characters of it.
inline constexpr int shown_text = 40;
inline int shown_length(const char *start, const char *end)
{
    return static_cast<int>(std::min<std::ptrdiff_t>(end - start, shown_text));
}
