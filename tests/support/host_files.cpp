#include "support/host_files.h"

#include <filesystem>

#include "support/process.h"

namespace testing_support {

namespace fs = std::filesystem;

Snapshot snapshot(const std::string& root) {
    Snapshot files;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(root, error);
         it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error)
            break;
        // By the names alone: fs::relative follows links, and one in a loop has no end.
        std::string name = it->path().lexically_relative(root).string();
        FileState state;
        fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status)) {
            state.kind = 'l';
            state.content = fs::read_symlink(it->path()).string();
        } else if (fs::is_directory(status)) {
            state.kind = 'd';
        } else if (fs::is_fifo(status)) {
            state.kind = 'p';
        } else if (fs::is_regular_file(status)) {
            state.kind = 'f';
            state.content = read_file(it->path().string());
        }
        files[name] = state;
    }
    return files;
}

std::vector<std::string> compare_snapshots(const Snapshot& before, const Snapshot& after,
                                           const std::set<std::string>& may_change,
                                           const std::set<std::string>& may_appear) {
    std::vector<std::string> problems;
    for (const auto& [name, state] : before) {
        if (may_change.count(name) != 0)
            continue;
        auto now = after.find(name);
        if (now == after.end())
            problems.push_back(name + " went away");
        else if (!(now->second == state))
            problems.push_back(name + " changed");
    }
    for (const auto& [name, state] : after)
        if (before.count(name) == 0 && may_appear.count(name) == 0)
            problems.push_back(name + " appeared");
    return problems;
}

std::string small_drive_answers() {
    return "\ny\n\n\n\n\n\n\n\n2\n20\n\n\n\nLABEL\n\n";
}

std::string faketime_library() {
    return "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
}

} // namespace testing_support
