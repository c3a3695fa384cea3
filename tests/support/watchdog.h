/* A bound for a test step that could wait for ever: unless the watchdog goes first, it runs
 * its action once when the time is up (setting a session's break flag, shutting a socket),
 * so that the step returns and the test fails instead of hanging. */
#ifndef HELI_TEST_WATCHDOG_H
#define HELI_TEST_WATCHDOG_H

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace heli_test {

class Watchdog {
public:
    Watchdog(int msec, std::function<void()> on_expiry);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;

    /* True once the action ran. */
    bool Fired() const { return fired_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

} // namespace heli_test

#endif /* HELI_TEST_WATCHDOG_H */
