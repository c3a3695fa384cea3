#include "watchdog.h"

#include <chrono>

namespace heli_test {

Watchdog::Watchdog(int msec, std::function<void()> on_expiry)
{
    thread_ = std::thread([this, msec, action = std::move(on_expiry)] {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(msec), [this] { return done_; }))
            return;
        fired_ = true;
        lock.unlock();
        action();
    });
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

} // namespace heli_test
