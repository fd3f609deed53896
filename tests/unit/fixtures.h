#pragma once

#include <string>
#include <vector>

// Runs fn with standard error captured and returns what it wrote.
std::string capture_stderr(void (*fn)(void *), void *context);

// A fresh temporary file holding text; removed at exit.
std::string temp_file_with(const std::string &text);

// System-log lines seen through the seam since the last clear.
struct logged_line {
    int priority;
    std::string text;
};
extern std::vector<logged_line> logged_lines;
void observe_system_log();
