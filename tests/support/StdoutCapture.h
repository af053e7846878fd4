// Captures what the code under test writes to standard output, split into lines.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

class StdoutCapture {
public:
    StdoutCapture() { testing::internal::CaptureStdout(); }
    ~StdoutCapture() {
        if (!taken_) testing::internal::GetCapturedStdout();
    }
    // Ends the capture; call once.
    std::vector<std::string> Lines() {
        taken_ = true;
        std::istringstream in(testing::internal::GetCapturedStdout());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

private:
    bool taken_ = false;
};
