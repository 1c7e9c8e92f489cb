// What a tree of files holds, to tell afterwards exactly what a run changed.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

struct FileState {
    char kind = '?';     // 'f' regular file, 'l' symbolic link, 'd' directory, 'p' FIFO
    std::string content; // a file's bytes or a link's target
    bool operator==(const FileState&) const = default;
};

// Path relative to the root -> state; links are not followed.
using Snapshot = std::map<std::string, FileState>;

Snapshot snapshot(const std::string& root);

// One line for every difference not allowed: a file in `before` that changed or went away
// (unless named in may_change), a file that appeared (unless named in may_appear).
std::vector<std::string> compare_snapshots(const Snapshot& before, const Snapshot& after,
                                           const std::set<std::string>& may_change,
                                           const std::set<std::string>& may_appear);

// The answers of a whole preparation of a 20x2 drive (the geometry typed in), one
// partition labelled LABEL, and no further unit.
std::string small_drive_answers();

// The library that makes a program see another date (Debian's faketime).
std::string faketime_library();

} // namespace testing_support
