/* A child process started with posix_spawn from an argument vector (never a shell). */
#ifndef HELISITE_CHILD_H
#define HELISITE_CHILD_H

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <string>
#include <vector>

extern char **environ;

namespace helisite {

class Spawn {
public:
    Spawn()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
    }
    ~Spawn()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    Spawn(const Spawn &) = delete;
    Spawn &operator=(const Spawn &) = delete;

    /* The child starts with no signal blocked and the default action for the ones
     * helisite takes. */
    void CleanSignals()
    {
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGCHLD);
        sigaddset(&defaults, SIGTERM);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGPIPE);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    posix_spawn_file_actions_t *actions() { return &actions_; }

    /* Starts argv[0] with argv; -1 with errno on failure. */
    pid_t Run(const std::vector<std::string> &args)
    {
        std::vector<char *> argv;
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions_, &attr_, argv.data(), environ);
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

} // namespace helisite

#endif /* HELISITE_CHILD_H */
