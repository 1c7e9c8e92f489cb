#include "support/case_names.h"

#include <cctype>

namespace testing_support {

namespace {

bool alnum(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
}

void separate(std::string* name) {
    if (!name->empty() && name->back() != '_')
        name->push_back('_');
}

} // namespace

std::string camel_name(std::string_view words) {
    std::string name;
    bool word_start = true;
    for (char c : words) {
        if (c == '\'')
            continue; // "track's" is one word
        if (!alnum(c)) {
            word_start = true;
            continue;
        }
        name.push_back(word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                                  : c);
        word_start = false;
    }
    return name;
}

std::string text_name(std::string_view text) {
    std::string name;
    for (char c : text) {
        if (alnum(c)) {
            name.push_back(c);
        } else if (c == '=') {
            separate(&name);
            name += "eq_";
        } else {
            separate(&name);
        }
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    return name.empty() ? "Empty" : name;
}

std::string input_name(std::string_view input) {
    size_t end = input.find('\n');
    std::string_view line = input.substr(0, end);
    if (end != std::string_view::npos && line.empty())
        return "EmptyLine";
    std::string name;
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (alnum(c)) {
            if (i > 0 && !alnum(line[i - 1]))
                separate(&name);
            name.push_back(c);
            continue;
        }
        separate(&name);
        if (c == ' ')
            name += "Blank";
        else if (c == '\t')
            name += "Tab";
        else if (c == '-')
            name += "Minus";
        else
            name.append("x").append(std::to_string(static_cast<unsigned char>(c)));
    }
    if (end == std::string_view::npos) {
        separate(&name);
        name += "EndOfInput";
    }
    return name;
}

} // namespace testing_support
