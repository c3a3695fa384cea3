/* Starts the real tavserver executable for a test: on a free loopback port, with the
 * options the test gives, and stops it again (SIGTERM, then SIGKILL if it lingers).
 *
 *   TavServerRunner server;
 *   ASSERT_TRUE(server.Start({"--now", "1766275200", "--rate", "100"}));
 *   ... connect to "127.0.0.1", server.Port() ...
 *   EXPECT_EQ(server.Stop(), 0);   // exit status; the destructor stops it too
 *
 * The server's log (its standard error) is dropped unless the environment variable
 * TAVSERVER_TEST_LOG is set. The executable is TAVSERVER_PATH unless another is given. */
#ifndef TAVSERVER_RUNNER_H
#define TAVSERVER_RUNNER_H

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

class TavServerRunner {
public:
    TavServerRunner() = default;
    TavServerRunner(const TavServerRunner &) = delete;
    TavServerRunner &operator=(const TavServerRunner &) = delete;
    ~TavServerRunner() { Stop(); }

#ifdef TAVSERVER_PATH
    bool Start(const std::vector<std::string> &args = {}, int timeout_ms = 10000)
    {
        return StartPath(TAVSERVER_PATH, args, timeout_ms);
    }
#endif

    /* Runs `path --port 0 args...` and waits (at most timeout_ms) for its line
     * "listening on ADDR:PORT". False when it does not start or says something else. */
    bool StartPath(const std::string &path, const std::vector<std::string> &args,
                   int timeout_ms = 10000)
    {
        Stop();
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return false;  /* other threads may be starting servers too */
        std::vector<std::string> words = {path, "--port", "0"};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &w : words) argv.push_back(&w[0]);
        argv.push_back(nullptr);
        bool quiet = getenv("TAVSERVER_TEST_LOG") == nullptr;

        pid_ = fork();
        if (pid_ < 0) {
            close(out[0]);
            close(out[1]);
            pid_ = -1;
            return false;
        }
        if (pid_ == 0) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            if (quiet) {
                int null = open("/dev/null", O_WRONLY);
                if (null >= 0) dup2(null, STDERR_FILENO);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        out_ = out[0];
        std::string line;
        if (!ReadLine(&line, timeout_ms)) {
            Stop();
            return false;
        }
        const std::string lead = "listening on ";
        size_t colon = line.rfind(':');
        if (line.compare(0, lead.size(), lead) != 0 || colon == std::string::npos) {
            Stop();
            return false;
        }
        address_ = line.substr(lead.size(), colon - lead.size());
        port_ = atoi(line.c_str() + colon + 1);
        return port_ > 0;
    }

    int Port() const { return port_; }
    const std::string &Address() const { return address_; }
    pid_t Pid() const { return pid_; }
    bool Running() const { return pid_ > 0; }

    /* Sends the signal, waits at most timeout_ms for the exit and returns the exit status
     * (-1 when not running, 128+signal when killed by a signal, -2 when it had to be
     * killed). */
    int Stop(int sig = SIGTERM, int timeout_ms = 5000)
    {
        if (pid_ <= 0) return -1;
        kill(pid_, sig);
        int status = 0;
        int result = -2;
        for (int waited = 0;; waited += 10) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (r < 0 || waited >= timeout_ms) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                result = -2;
                break;
            }
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        pid_ = -1;
        port_ = 0;
        if (out_ >= 0) close(out_);
        out_ = -1;
        return result;
    }

private:
    bool ReadLine(std::string *line, int timeout_ms)
    {
        line->clear();
        for (int waited = 0; waited < timeout_ms;) {
            struct pollfd pfd = {out_, POLLIN, 0};
            int rc = poll(&pfd, 1, 50);
            if (rc < 0 && errno != EINTR) return false;
            if (rc <= 0) {
                waited += 50;
                continue;
            }
            char c;
            ssize_t n = read(out_, &c, 1);
            if (n <= 0) return false;
            if (c == '\n') return true;
            *line += c;
            if (line->size() > 256) return false;
        }
        return false;
    }

    pid_t pid_ = -1;
    int out_ = -1;
    int port_ = 0;
    std::string address_;
};

#endif /* TAVSERVER_RUNNER_H */
