/* The servers' probe at the start of a cycle: each distinct data server of the configuration
 * is connected to once, handshake included, all at the same time, each in a child process
 * of its own killed at the bound.  A child keeps a connection that hangs (a listener that
 * accepts and never answers, a name lookup that never ends) from holding helisite: the
 * parent only waits for children, so a stop signal ends the probe at once. */
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helisite.h"
#include "ruve.h"
#include "util.h"

namespace helisite {

namespace {

/* Exit statuses of a probe child: 0 answered, else the errno of the failure (cut to 1..254);
 * 255 when the bound passed inside the child. */
constexpr int kProbeTimedOut = 255;

[[noreturn]] void ProbeChild(const Server &server, int seconds)
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    /* The transport's own complaints would repeat the verdict. */
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    RUVE_ATTR attr = RUVE_DEFAULT_ATTR;
    attr.at_maxerr = 0;   /* one attempt, no retry */
    attr.at_deadline = utilMonotonicMsec() + (UINT64)seconds * 1000;
    RUVE *ruve = ruveOpen(server.host.c_str(), server.port, &attr, nullptr, 0);
    if (ruve != nullptr) {
        ruveClose(ruve);
        _exit(0);
    }
    int e = errno;
    _exit(e == ETIMEDOUT ? kProbeTimedOut : (e <= 0 || e >= 255) ? EIO : e);
}

std::string Verdict(int status, int seconds)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return "";
    /* The transport says ENOENT for a host name without an address. */
    if (WIFEXITED(status) && WEXITSTATUS(status) == ENOENT)
        return "the host name does not resolve";
    if (WIFEXITED(status) && WEXITSTATUS(status) != kProbeTimedOut)
        return strerror(WEXITSTATUS(status));
    return "no answer within " + std::to_string(seconds) + " s";
}

} // namespace

std::string Server::Name() const { return host + " port " + std::to_string(port); }

std::vector<std::string> ProbeServers(const std::vector<Server> &servers, int seconds)
{
    std::vector<std::string> verdicts(servers.size());
    std::vector<pid_t> pids(servers.size(), -1);
    size_t running = 0;
    for (size_t i = 0; i < servers.size(); i++) {
        pids[i] = fork();
        if (pids[i] == 0)
            ProbeChild(servers[i], seconds);
        if (pids[i] < 0)
            verdicts[i] = std::string("cannot start the probe: ") + strerror(errno);
        else
            running++;
    }
    /* The child's own deadline ends it; a second later it is killed. */
    double until = Monotonic() + seconds + 1;
    while (running > 0) {
        for (size_t i = 0; i < servers.size(); i++) {
            int status = 0;
            if (pids[i] <= 0 || waitpid(pids[i], &status, WNOHANG) != pids[i])
                continue;
            verdicts[i] = Verdict(status, seconds);
            pids[i] = -1;
            running--;
        }
        if (running == 0)
            break;
        if (StopRequested() || Monotonic() >= until) {
            for (size_t i = 0; i < servers.size(); i++) {
                if (pids[i] <= 0)
                    continue;
                kill(pids[i], SIGKILL);
                waitpid(pids[i], nullptr, 0);
                verdicts[i] = StopRequested() ? "not probed: stopping"
                                              : "no answer within " + std::to_string(seconds) + " s";
                pids[i] = -1;
            }
            break;
        }
        WaitForEvent(20);
    }
    return verdicts;
}

} // namespace helisite
