#include "seam/console_format.h"

#include <cstdio>
#include <cstring>

namespace platform {

namespace {

struct Spec {
    bool left = false;  // '-': padded on the right
    bool zeros = false; // '0': numbers padded with zeros after the sign
    int width = 0;
    char conversion = 0;
};

// The conversion at `p` (just after its '%'), and in *end where the format goes on; false for
// anything this formatter does not do.
bool read_spec(const char* p, Spec* spec, const char** end) {
    for (;; ++p) {
        if (*p == '-')
            spec->left = true;
        else if (*p == '0')
            spec->zeros = true;
        else
            break;
    }
    while (*p >= '0' && *p <= '9') {
        if (spec->width > 9999)
            return false;
        spec->width = spec->width * 10 + (*p++ - '0');
    }
    switch (*p) {
    case 'd':
    case 'i':
    case 'u':
        break;
    case 'c':
    case 's':
    case '%':
        if (spec->zeros || (*p == '%' && (spec->left || spec->width != 0)))
            return false; // left to the C library, whose reading of these is its own
        break;
    default:
        return false;
    }
    spec->conversion = *p;
    *end = p + 1;
    return true;
}

// Bytes into the buffer as far as it goes, counted whole.
struct Sink {
    char* out;
    size_t room; // bytes that may still be stored, the NUL's place not counted
    size_t length = 0;

    void put(const char* bytes, size_t n) {
        size_t stored = n < room ? n : room;
        std::memcpy(out, bytes, stored);
        out += stored;
        room -= stored;
        length += n;
    }
    void pad(char c, int n) {
        for (; n > 0; --n)
            put(&c, 1);
    }
};

void put_field(Sink& sink, const Spec& spec, const char* sign, const char* body, size_t length) {
    size_t sign_length = std::strlen(sign);
    int padding = spec.width - static_cast<int>(sign_length + length);
    if (!spec.left && !spec.zeros)
        sink.pad(' ', padding);
    sink.put(sign, sign_length);
    if (!spec.left && spec.zeros)
        sink.pad('0', padding);
    sink.put(body, length);
    if (spec.left)
        sink.pad(' ', padding);
}

} // namespace

int format_console_text(char* out, size_t size, const char* format, va_list args) {
    // The whole format is read first: one conversion this formatter does not do sends it
    // all to the C library, before any argument is taken.
    for (const char* p = format; (p = std::strchr(p, '%')) != nullptr;) {
        Spec spec;
        if (!read_spec(p + 1, &spec, &p))
            return std::vsnprintf(out, size, format, args);
    }
    Sink sink{out, size > 0 ? size - 1 : 0};
    for (const char* p = format; *p != '\0';) {
        const char* percent = std::strchr(p, '%');
        if (percent == nullptr) {
            sink.put(p, std::strlen(p));
            break;
        }
        sink.put(p, static_cast<size_t>(percent - p));
        Spec spec;
        read_spec(percent + 1, &spec, &p);
        char digits[16];
        char* end = digits + sizeof digits;
        char* start = end;
        switch (spec.conversion) {
        case '%':
            sink.put("%", 1);
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            put_field(sink, spec, "", &c, 1);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == nullptr)
                text = "(null)";
            put_field(sink, spec, "", text, std::strlen(text));
            break;
        }
        default: {
            bool negative = false;
            unsigned long magnitude;
            if (spec.conversion == 'u') {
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
            put_field(sink, spec, negative ? "-" : "", start, static_cast<size_t>(end - start));
            break;
        }
        }
    }
    if (size > 0)
        *sink.out = '\0';
    return static_cast<int>(sink.length);
}

} // namespace platform
