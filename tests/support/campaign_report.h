// Figures for the reliability campaign: when VM7400_CAMPAIGN_REPORT names a file, tests
// append "name tried lost" lines to it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace testing_support {

inline void report_figure(const std::string& name, long tried, long lost) {
    const char* path = std::getenv("VM7400_CAMPAIGN_REPORT");
    if (path != nullptr && *path != '\0')
        std::ofstream(path, std::ios::app) << name << " " << tried << " " << lost << "\n";
}

// How many extra cases a campaign asks of a test (VM7400_CAMPAIGN_CASES), else 0.
inline long campaign_cases() {
    const char* text = std::getenv("VM7400_CAMPAIGN_CASES");
    return text != nullptr ? std::strtol(text, nullptr, 10) : 0;
}

} // namespace testing_support
