/* Messages of the logging library collected for the tests that read what was logged. */
#ifndef HELI_TEST_LOG_CAPTURE_H
#define HELI_TEST_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "logio.h"

namespace heli_test {

/* One collection per process: Collecting() is a handle at LOG_DEBUG whose every message is
 * kept, from any thread; Quiet() one at LOG_DEBUG whose messages are formatted and dropped
 * (for a peer whose lines would only be noise). */
class LogCapture {
public:
    static LogCapture &Instance();
    LOGIO *Collecting() { return &collecting_; }
    LOGIO *Quiet() { return &quiet_; }

    void Clear();
    std::vector<std::string> Lines();
    /* Number of lines containing `text`. */
    int Count(const std::string &text);
    bool Has(const std::string &text) { return Count(text) > 0; }
    /* Waits (at most `msec`) until `n` lines contain `text`. */
    bool WaitFor(const std::string &text, int n, int msec);

private:
    LogCapture();
    static VOID Collect(char *msg);
    static VOID Discard(char *msg);

    LOGIO collecting_;
    LOGIO quiet_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

} // namespace heli_test

#endif /* HELI_TEST_LOG_CAPTURE_H */
