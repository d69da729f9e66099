// Captures what the service logs during a test: syslog with LOG_PERROR copies every line to
// standard error as "quilmemd: <message>".
#pragma once

#include <gtest/gtest.h>

#include <syslog.h>

#include <string>

namespace quil::test {

class LogCapture {
public:
    LogCapture() {
        openlog("quilmemd", LOG_PERROR, LOG_DAEMON);
        testing::internal::CaptureStderr();
    }
    ~LogCapture() {
        if (!taken_) (void)testing::internal::GetCapturedStderr();
    }
    // Everything logged since construction; call once.
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

}  // namespace quil::test
