#include "support/image_tool.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace testing_support {

ProcessResult shell(const std::string& command, const std::string& cwd) {
    return run_process(
        "/bin/sh", {"-c", "PATH=\"$PATH:/usr/sbin:/sbin\"; unset MTOOLS_SKIP_CHECK; " + command},
        "", cwd);
}

ProcessResult image_tool(const std::vector<std::string>& args, const std::string& cwd) {
    return run_process(image_tool_binary(), args, "", cwd);
}

std::string missing_program(const std::string& name) {
    if (shell("command -v '" + name + "' >/dev/null", "/").status == 0)
        return "";
    return name + " is not installed";
}

std::string fuse_unavailable() {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
    ::close(fd);
    return missing_program("fusermount3");
}

ProcessResult prepare_drive(const std::string& dir, const std::vector<std::string>& options,
                            const std::string& answers) {
    std::vector<std::string> args = {"--clock", "1984-03-03T14:35:42"};
    args.insert(args.end(), options.begin(), options.end());
    return run_process(utility_binary(), args, answers, dir);
}

PreparedPlan plan_of(const std::string& screen) {
    // The summary's rows are tab-separated numbers after their names; escape sequences
    // are dropped first.
    std::string text = std::regex_replace(screen, std::regex("\x1b\\[[0-9;]*[A-Za-z]"), "");
    PreparedPlan plan;
    auto row = [&](const std::string& name, std::vector<int>* numbers) {
        size_t at = text.rfind("\n" + name + "\t");
        if (at == std::string::npos)
            return;
        size_t from = at + name.size() + 1, to = text.find('\n', from);
        std::istringstream line(text.substr(from, to == std::string::npos ? to : to - from));
        for (int n; line >> n;)
            numbers->push_back(n);
    };
    row("START", &plan.starts);
    row("SIZE", &plan.sizes);
    // The count follows the erase of the progress line.
    std::smatch m;
    if (std::regex_search(screen, m, std::regex("\x1b\\[K([0-9]+) bad tracks are recovered")))
        plan.recovered = std::stoi(m[1]);
    return plan;
}

nlohmann::json drive_info(const std::string& dir, const std::string& drive) {
    ProcessResult result = image_tool({"info", drive, "--json"}, dir);
    if (result.status != 0)
        return nullptr;
    return nlohmann::json::parse(result.out, nullptr, false);
}

void patch_file(const std::string& path, size_t offset, const std::string& bytes) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

} // namespace testing_support
