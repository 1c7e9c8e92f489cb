// Drives prepared by vm7400init as a user would, and vm7400img and the FAT tools run on
// them as separate processes.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace testing_support {

// A shell command with the system directories (dosfstools, fdisk) on PATH and no mtools
// setting from the caller's environment.
ProcessResult shell(const std::string& command, const std::string& cwd);

ProcessResult image_tool(const std::vector<std::string>& args, const std::string& cwd);

// The answers that divide the default drive into partitions of 100, 100 and 106
// cylinders (blocks from 0, 14400 and 28800), labelled FIRST, SECOND and third.
constexpr const char* kThreePartitionAnswers = "\n\n\n\n100\nFIRST\n100\nSECOND\n\nthird\n\n";

// Prepares vm7400-unit0.img in `dir` with these options and console answers; the clock
// is pinned to 1984-03-03T14:35:42.
ProcessResult prepare_drive(const std::string& dir, const std::vector<std::string>& options,
                            const std::string& answers);

// What the preparation's summary said: the START and SIZE rows.
struct PreparedPlan {
    std::vector<int> starts, sizes;
    int recovered = -1; // "N bad tracks are recovered..."
};
PreparedPlan plan_of(const std::string& screen);

// `vm7400img info DRIVE --json`, parsed.
nlohmann::json drive_info(const std::string& dir, const std::string& drive = "vm7400-unit0.img");

// Why a test cannot run a program on PATH (with the system directories), empty if it can.
std::string missing_program(const std::string& name);
// Why this machine cannot mount a FUSE file system for a test, empty if it can.
std::string fuse_unavailable();

// Overwrites the file's bytes from `offset` on with `bytes`.
void patch_file(const std::string& path, size_t offset, const std::string& bytes);

} // namespace testing_support
