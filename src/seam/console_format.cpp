#include "seam/console_format.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

struct Conversion {
    bool left = false;  // '-': padded on the right
    bool zeros = false; // '0': numbers padded with zeros after the sign
    int width = 0;
    char letter = 0; // d, i, u, c, s or %
};

// The conversion at `p` (just after its '%'), and in *end where the format goes on; false
// for anything this formatter does not do.
bool read_conversion(const char* p, Conversion* conversion, const char** end) {
    for (;; ++p) {
        if (*p == '-')
            conversion->left = true;
        else if (*p == '0')
            conversion->zeros = true;
        else
            break;
    }
    while (*p >= '0' && *p <= '9') {
        if (conversion->width > 9999)
            return false;
        conversion->width = conversion->width * 10 + (*p++ - '0');
    }
    switch (*p) {
    case 'd':
    case 'i':
    case 'u':
        break;
    case 'c':
    case 's':
    case '%':
        if (conversion->zeros || (*p == '%' && (conversion->left || conversion->width != 0)))
            return false; // left to the C library, whose reading of these is its own
        break;
    default:
        return false;
    }
    conversion->letter = *p;
    *end = p + 1;
    return true;
}

// Bytes into the buffer as far as it goes, counted whole. The utility's texts are short
// and their pieces shorter (a digit or three, a few letters between conversions): a byte
// at a time, with no call for each piece.
struct Sink {
    char* out;
    size_t room; // bytes that may still be stored, the NUL's place not counted
    size_t length = 0;

    void put(char c) {
        if (room > 0) {
            *out++ = c;
            --room;
        }
        ++length;
    }
    void put(const char* bytes, size_t n) {
        for (size_t i = 0; i < n; ++i)
            put(bytes[i]);
    }
    void pad(char c, int n) {
        for (int i = 0; i < n; ++i)
            put(c);
    }
};

void put_field(Sink& sink, const Conversion& field, bool negative, const char* body,
               size_t length) {
    int padding = field.width - static_cast<int>((negative ? 1 : 0) + length);
    if (!field.left && !field.zeros)
        sink.pad(' ', padding);
    if (negative)
        sink.put('-');
    if (!field.left && field.zeros)
        sink.pad('0', padding);
    sink.put(body, length);
    if (field.left)
        sink.pad(' ', padding);
}

// The text, or -1 at the first conversion this formatter does not do.
int format_text(char* out, size_t size, const char* format, va_list args) {
    Sink sink{out, size > 0 ? size - 1 : 0};
    for (const char* p = format; *p != '\0';) {
        if (*p != '%') {
            sink.put(*p++);
            continue;
        }
        Conversion field;
        if (!read_conversion(p + 1, &field, &p))
            return -1;
        switch (field.letter) {
        case '%':
            sink.put('%');
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            put_field(sink, field, false, &c, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr)
                text = "(null)";
            put_field(sink, field, false, text, std::strlen(text));
            break;
        }
        default: {
            char digits[16];
            char* end = digits + sizeof digits;
            char* start = end;
            bool negative = false;
            unsigned long magnitude;
            if (field.letter == 'u') {
                magnitude = va_arg(args, unsigned int);
            } else {
                long value = va_arg(args, int);
                negative = value < 0;
                magnitude = static_cast<unsigned long>(negative ? -value : value);
            }
            do {
                *--start = static_cast<char>('0' + magnitude % 10);
                magnitude /= 10;
            } while (magnitude != 0);
            put_field(sink, field, negative, start, static_cast<size_t>(end - start));
            break;
        }
        }
    }
    if (size > 0)
        *sink.out = '\0';
    return static_cast<int>(sink.length);
}

} // namespace

int format_console_text(char* out, size_t size, const char* format, va_list args) {
    // One conversion this formatter does not do sends the whole format to the C library,
    // with the arguments from the first: what was stored so far is written over.
    va_list from_the_first;
    va_copy(from_the_first, args);
    int length = format_text(out, size, format, args);
    if (length < 0)
        length = std::vsnprintf(out, size, format, from_the_first);
    va_end(from_the_first);
    return length;
}

} // namespace platform
