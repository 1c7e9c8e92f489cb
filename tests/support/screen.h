// What a person sees: the program's output rendered by a real terminal emulator (libvterm),
// 80 columns by 25 rows, with the terminal driver's translation of a line feed into
// carriage return and line feed.
#pragma once

#include <string>

struct VTerm;
struct VTermScreen;

namespace testing_support {

struct Cell {
    char ch = ' '; // the character; a blank for an empty cell, ? beyond ASCII
    bool bold = false;
    bool blink = false;
};

class Screen {
  public:
    explicit Screen(int rows = 25, int columns = 80);
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    void feed(const std::string& output);

    // Rows and columns count from 1, as the program's cursor sequences do.
    Cell cell(int row, int column) const;
    std::string row_text(int row) const; // trailing blanks removed
    // Text of `length` cells from (row, column), blanks kept.
    std::string text_at(int row, int column, int length) const;
    bool all_bold(int row, int column, int length) const;
    int cursor_row() const;
    int cursor_column() const;
    std::string dump() const;

  private:
    int rows_;
    int columns_;
    VTerm* vt_;
    VTermScreen* screen_;
};

} // namespace testing_support
