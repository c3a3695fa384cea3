#include "log_capture.h"

#include <chrono>
#include <thread>

namespace heli_test {

LogCapture &LogCapture::Instance()
{
    static LogCapture capture;
    return capture;
}

LogCapture::LogCapture()
{
    logioInit(&collecting_, NULL, Collect, "test");
    logioSetThreshold(&collecting_, LOG_DEBUG);
    logioInit(&quiet_, NULL, Discard, "test_peer");
    logioSetThreshold(&quiet_, LOG_DEBUG);
}

VOID LogCapture::Collect(char *msg)
{
    LogCapture &self = Instance();
    std::lock_guard<std::mutex> lock(self.mutex_);
    self.lines_.emplace_back(msg);
}

VOID LogCapture::Discard(char *)
{
}

void LogCapture::Clear()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::vector<std::string> LogCapture::Lines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

int LogCapture::Count(const std::string &text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const std::string &line : lines_)
        if (line.find(text) != std::string::npos)
            ++n;
    return n;
}

bool LogCapture::WaitFor(const std::string &text, int n, int msec)
{
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(msec);
    while (Count(text) < n) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace heli_test
