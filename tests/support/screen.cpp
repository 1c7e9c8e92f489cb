#include "support/screen.h"

#include <vterm.h>

namespace testing_support {

Screen::Screen(int rows, int columns) : rows_(rows), columns_(columns) {
    vt_ = vterm_new(rows, columns);
    vterm_set_utf8(vt_, 0);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
}

Screen::~Screen() {
    vterm_free(vt_);
}

void Screen::feed(const std::string& output) {
    // libvterm reads CSI s as DECSLRM (left and right margins, cursor home), while the
    // program means save-cursor (SCOSC), as ANSI.SYS, xterm and tmux do with left/right
    // margin mode off; CSI u is the matching restore. They go to libvterm as DECSC/DECRC.
    std::string translated;
    translated.reserve(output.size() + output.size() / 16);
    for (size_t i = 0; i < output.size(); ++i) {
        char c = output[i];
        if (c == '\033' && i + 2 < output.size() && output[i + 1] == '[' &&
            (output[i + 2] == 's' || output[i + 2] == 'u')) {
            translated += output[i + 2] == 's' ? "\0337" : "\0338";
            i += 2;
            continue;
        }
        if (c == '\n')
            translated += '\r';
        translated += c;
    }
    vterm_input_write(vt_, translated.data(), translated.size());
}

Cell Screen::cell(int row, int column) const {
    VTermPos pos{row - 1, column - 1};
    VTermScreenCell raw{};
    Cell cell;
    if (!vterm_screen_get_cell(screen_, pos, &raw))
        return cell;
    uint32_t ch = raw.chars[0];
    if (ch != 0)
        cell.ch = ch < 0x80 ? static_cast<char>(ch) : '?';
    cell.bold = raw.attrs.bold != 0;
    cell.blink = raw.attrs.blink != 0;
    return cell;
}

std::string Screen::text_at(int row, int column, int length) const {
    std::string text;
    for (int i = 0; i < length && column + i <= columns_; ++i)
        text += cell(row, column + i).ch;
    return text;
}

std::string Screen::row_text(int row) const {
    std::string text = text_at(row, 1, columns_);
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

bool Screen::all_bold(int row, int column, int length) const {
    for (int i = 0; i < length; ++i)
        if (!cell(row, column + i).bold)
            return false;
    return true;
}

int Screen::cursor_row() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.row + 1;
}

int Screen::cursor_column() const {
    VTermPos pos{};
    vterm_state_get_cursorpos(vterm_obtain_state(vt_), &pos);
    return pos.col + 1;
}

std::string Screen::dump() const {
    std::string text;
    for (int row = 1; row <= rows_; ++row) {
        char number[16];
        std::snprintf(number, sizeof number, "%2d|", row);
        text += number + row_text(row) + "\n";
    }
    return text;
}

} // namespace testing_support
