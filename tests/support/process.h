// Runs vm7400init as a separate process, the way a user or a script would.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ProcessResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` in directory `cwd`, standard input from `input`.
ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::string& cwd);

// How a run's process is started, beyond its arguments and input.
struct ProcessSetup {
    bool close_stdin = false, close_stdout = false, close_stderr = false;
    bool stdin_null = false;      // standard input from /dev/null
    bool as_unprivileged = false; // when run as root: as the user nobody
    int sigint_after_ms = -1;     // Ctrl-C this long after the start
    int kill_after_ms = 60000;    // a run that does not end is killed (status 128 + 9)
    std::vector<std::string> env; // NAME=VALUE added to the environment
    // Standard output or error on a file of the caller's (a path from `cwd`, opened with
    // these flags, as a shell's 1<>FILE or 2>>FILE would) instead of being captured.
    std::string stdout_file, stderr_file;
    int stdout_flags = 0, stderr_flags = 0;
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::string& cwd,
                          const ProcessSetup& setup);

// The vm7400init binary of this build.
std::string utility_binary();
// The vm7400img binary of this build.
std::string image_tool_binary();

std::vector<std::string> directory_listing(const std::string& dir);
std::string read_file(const std::string& path);
std::vector<std::string> lines_of(const std::string& text);

} // namespace testing_support
