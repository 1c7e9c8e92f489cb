#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "support/test_run.h"

namespace testing_support {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> directory_listing(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string utility_binary() {
    // Another build's program may be judged by this suite (VM7400INIT_UNDER_TEST).
    const char* other = std::getenv("VM7400INIT_UNDER_TEST");
    return other != nullptr && *other != '\0' ? other : VM7400INIT_BINARY;
}

std::string image_tool_binary() {
    return VM7400IMG_BINARY;
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::string& cwd) {
    return run_process(program, args, input, cwd, ProcessSetup{});
}

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input, const std::string& cwd,
                          const ProcessSetup& setup) {
    TempDir io;
    std::string in_path = io.file("in"), out_path = io.file("out"), err_path = io.file("err");
    std::ofstream(in_path, std::ios::binary) << input;
    ::chmod(io.path().c_str(), 0755);
    // A coverage build's counters lie beside its objects, which an unprivileged run cannot
    // write: that run counts into a folder of its own, dropped with it.
    std::string counters = io.file("counters");
    if (setup.as_unprivileged) {
        ::mkdir(counters.c_str(), 0777);
        ::chmod(counters.c_str(), 0777);
    }
    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        int in = ::open(setup.stdin_null ? "/dev/null" : in_path.c_str(), O_RDONLY);
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        for (int fd : {in, out, err})
            if (fd > 2)
                ::close(fd);
        for (auto [fd, path, flags] : {std::tuple{1, &setup.stdout_file, setup.stdout_flags},
                                       std::tuple{2, &setup.stderr_file, setup.stderr_flags}}) {
            if (path->empty())
                continue;
            int named = ::open(path->c_str(), flags, 0644);
            if (named < 0)
                ::_exit(126);
            ::dup2(named, fd);
            ::close(named);
        }
        if (setup.close_stdin)
            ::close(0);
        if (setup.close_stdout)
            ::close(1);
        if (setup.close_stderr)
            ::close(2);
        if (setup.as_unprivileged && ::geteuid() == 0 &&
            (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(126);
        if (setup.as_unprivileged)
            ::setenv("GCOV_PREFIX", counters.c_str(), 1);
        for (const std::string& variable : setup.env)
            ::putenv(const_cast<char*>(variable.c_str()));
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    int wstatus = 0;
    bool interrupted = false;
    for (int waited_ms = 0;; waited_ms += 5) {
        if (::waitpid(pid, &wstatus, WNOHANG) == pid)
            break;
        if (!interrupted && setup.sigint_after_ms >= 0 && waited_ms >= setup.sigint_after_ms) {
            ::kill(pid, SIGINT);
            interrupted = true;
        }
        if (waited_ms >= setup.kill_after_ms) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        ::usleep(5000);
    }
    ProcessResult result;
    result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

} // namespace testing_support
