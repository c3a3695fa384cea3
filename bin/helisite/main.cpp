/* helisite: the helicorders of many channels as a static web site.
 *
 *   helisite CONFIG                  one cycle (for cron)
 *   helisite --every SECONDS CONFIG  a cycle every SECONDS until SIGTERM or SIGINT
 *   helisite --check CONFIG          only check the configuration
 *
 * Exit status: 0 every channel drawn (or skipped while its previous run goes on), 1 some
 * channel failed, 2 a bad command line or configuration (nothing written), 3 the site could
 * not be written, 4 a data server was unreachable, 5 a stream was unknown to its server;
 * the first of 3, 4, 5, 1 that applies. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "helisite.h"
#include "util.h"

namespace {

/* On the standard output when asked for (--help), else on the standard error. */
void Usage(FILE *out = stderr)
{
    fprintf(out,
            "usage: helisite [--every SECONDS] [--check] CONFIG\n"
            "  CONFIG            the configuration file (see the README)\n"
            "  --every SECONDS   run a cycle every SECONDS (1 to 86400) until SIGTERM or SIGINT;\n"
            "                    without it one cycle runs and helisite ends\n"
            "  --check           check the configuration and every channel's words (with the\n"
            "                    plotter's check=on) and end\n"
            "  --version         print the version and end\n"
            "  --help            print this text and end\n"
            "exit status: 0 all drawn, 1 a channel failed, 2 bad command line or configuration,\n"
            "3 the site could not be written, 4 a data server unreachable, 5 a stream unknown\n"
            "to its server\n");
}

bool Load(const char *path, helisite::Config *cfg)
{
    std::string error;
    if (!helisite::LoadConfig(path, cfg, &error)) {
        fprintf(stderr, "helisite: %s\n", error.c_str());
        return false;
    }
    if (access(cfg->helicorder.c_str(), X_OK) != 0) {
        fprintf(stderr, "helisite: %s: the plotter %s cannot be run: %s\n", path,
                cfg->helicorder.c_str(), strerror(errno));
        return false;
    }
    return true;
}

int Status(const helisite::CycleResult &r)
{
    if (!r.siteWritten)
        return 3;
    if (r.Count(helisite::Outcome::Unreachable) > 0)
        return 4;
    if (r.Count(helisite::Outcome::UnknownStream) > 0)
        return 5;
    return r.Failed() > 0 ? 1 : 0;
}

/* Sleeps until `until` or a stop signal. */
void SleepUntil(time_t until)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    while (!helisite::StopRequested()) {
        time_t now = time(nullptr);
        if (now >= until)
            return;
        struct timespec ts = {until - now > 1 ? 1 : until - now, 0};
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT)
            helisite::RequestStop();
    }
}

/* The clock reading of a single cycle: the system's, unless HELISITE_TEST_NOW gives one
 * (seconds since 1970), so that a test of the whole program can say which day it is. Not
 * for operators: a cycle drawn at another time than the real one shows that time. */
bool CycleClock(time_t *now)
{
    const char *given = getenv("HELISITE_TEST_NOW");
    if (given == nullptr) {
        *now = time(nullptr);
        return true;
    }
    char *end = nullptr;
    errno = 0;
    long long t = strtoll(given, &end, 10);
    if (end == given || *end != '\0' || errno != 0 || t < 0) {
        fprintf(stderr, "helisite: HELISITE_TEST_NOW=%s: not a whole number of seconds since 1970\n",
                given);
        return false;
    }
    *now = (time_t)t;
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (utilVersionAsked(argc, argv, "helisite"))
        return 0;
    long every = 0;
    bool checkOnly = false;
    const char *configPath = nullptr;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--every" && i + 1 < argc) {
            char *end = nullptr;
            errno = 0;
            every = strtol(argv[++i], &end, 10);
            if (*end != '\0' || errno != 0 || every < 1 || every > 86400) {
                fprintf(stderr, "helisite: --every takes 1 to 86400 seconds, not \"%s\"\n", argv[i]);
                return 2;
            }
        } else if (a == "--check") {
            checkOnly = true;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else if (a.rfind("-", 0) != 0 && configPath == nullptr) {
            configPath = argv[i];
        } else {
            if (a == "--every")
                fprintf(stderr, "helisite: --every needs a number of seconds\n");
            else if (a.rfind("-", 0) == 0)
                fprintf(stderr, "helisite: %s: unknown option\n", argv[i]);
            else
                fprintf(stderr, "helisite: %s: one configuration file only\n", argv[i]);
            Usage();
            return 2;
        }
    }
    if (configPath == nullptr) {
        Usage();
        return 2;
    }

    /* The stop signals and the children's ends are taken with sigtimedwait. */
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    helisite::Config cfg;
    if (!Load(configPath, &cfg))
        return 2;
    if (checkOnly) {
        if (!helisite::CheckChannels(cfg, configPath))
            return 2;
        printf("%s: %s, site %s\n", configPath, helisite::Counted(cfg.channels.size(), "channel").c_str(),
               cfg.site.c_str());
        return 0;
    }
    if (every == 0) {
        time_t now;
        return CycleClock(&now) ? Status(helisite::RunCycle(cfg, now)) : 2;
    }

    /* A service: cycles start every `every` seconds; one that overran its slot is followed
     * at once by the next.  The configuration is read again before each cycle; a bad one
     * is reported and the last good one kept. */
    time_t next = time(nullptr);
    while (!helisite::StopRequested()) {
        time_t start = time(nullptr);
        helisite::Config fresh;
        if (Load(configPath, &fresh))
            cfg = fresh;
        helisite::RunCycle(cfg, start);
        next += every;
        if (next <= time(nullptr))
            next = time(nullptr);
        SleepUntil(next);
    }
    return 0;
}
