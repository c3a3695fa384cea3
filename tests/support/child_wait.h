/* Waiting for a child process with a bound: a child that hangs is killed, so the test fails
 * at once with the reason in place of hanging until the suite's time-out. */
#ifndef HELI_TEST_CHILD_WAIT_H
#define HELI_TEST_CHILD_WAIT_H

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

namespace heli_test {

/* True with the child's wait status in *status when it ends within timeout_ms; false when
 * it did not (it is then killed and reaped) or is no child of ours. */
inline bool WaitChild(pid_t pid, int timeout_ms, int *status)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const pid_t ended = waitpid(pid, status, WNOHANG);
        if (ended == pid)
            return true;
        if (ended < 0)
            return false;
        if (std::chrono::steady_clock::now() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace heli_test

#endif /* HELI_TEST_CHILD_WAIT_H */
