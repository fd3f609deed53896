// Cursor steps over an entry text: fields, quoted text, names and octets.

#include "entry_text.h"

#include <cstddef>
#include <cstdint>

int hex_value(int c)
{
    if (is_digit(c))
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Copies the value at the cursor up to an unquoted ':' or the NUL, dropping quotes and one level
// of backslashes. On entry *size is the buffer's capacity, on return the text's length without its
// NUL. The cursor is left on the ':' or the NUL, or in mid-value when the buffer filled first.
char *take_string(const char **cursor, char *buffer, std::size_t *size)
{
    const std::size_t capacity = *size;
    // With no room even for a NUL, neither buffer nor cursor is touched.
    if (capacity == 0)
        return buffer;
    const char *p = *cursor;
    std::size_t count = 0;
    bool quoting = false;
    while (count < capacity - 1 && *p) {
        if (*p == ':' && !quoting)
            break;
        if (*p == '"') {
            quoting = !quoting;
            p++;
            continue;
        }
        if (*p == '\\') {
            // The character after a backslash is copied whatever it is, so an escaped ':' does not
            // end the value.
            p++;
            if (!*p)
                break;
        }
        buffer[count++] = *p++;
    }
    // Blanks at the end go even if they stood inside quotes.
    while (count > 0 && is_space(static_cast<unsigned char>(buffer[count - 1])))
        count--;
    buffer[count] = '\0';
    *cursor = p;
    *size = count;
    return buffer + count;
}

bool is_host_name(const char *text)
{
    const char *p = text;
    for (;;) {
        // One label: a letter, then letters, digits and '-', ending in a
        // letter or a digit.
        if (!is_alpha(static_cast<unsigned char>(*p)))
            return false;
        char last = *p++;
        while (is_alnum(static_cast<unsigned char>(*p)) || *p == '-')
            last = *p++;
        if (last == '-')
            return false;
        if (*p == '\0')
            return true;
        if (*p != '.')
            return false;
        // A new label has to follow the dot: "a.b" passes, "a." does not.
        p++;
    }
}

void next_field(const char **cursor)
{
    const char *p = *cursor;
    while (*p && *p != ':')
        p++;
    if (*p == ':')
        p++;
    *cursor = p;
}

void skip_blanks(const char **cursor)
{
    const char *p = *cursor;
    while (is_space(static_cast<unsigned char>(*p)))
        p++;
    *cursor = p;
}

void fold_lower(char *text)
{
    for (; *text; text++)
        if (*text >= 'A' && *text <= 'Z')
            *text = static_cast<char>(*text - 'A' + 'a');
}

// Takes exactly two digits after an optional 0x: "0x1F" gives 1 << 4 | 15 = 31. Cursor and octet
// change only on success.
int take_hex_octet(const char **cursor, std::uint8_t *octet)
{
    const char *p = *cursor;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    int high = hex_value(static_cast<unsigned char>(p[0]));
    if (high < 0)
        return -1;
    int low = hex_value(static_cast<unsigned char>(p[1]));
    if (low < 0)
        return -1;
    *octet = static_cast<std::uint8_t>(high << 4 | low);
    *cursor = p + 2;
    return 0;
}
