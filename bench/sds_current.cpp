/* A warm plotter run against a current SDS archive: today's day file of one channel at
 * 100 samples per second up to a few seconds ago, served by `tavserver --sds`, the cache one
 * run old. Wall time of the whole run, with the run's own CPU time beside it (the rest is
 * waiting), for a tree no one is writing and, in the same run, for one whose day file was
 * just written to (the server then waits for records that may still come).
 *   bench_sds_current
 * BENCH_TAVSERVER and BENCH_HELICORDER run other builds of the two programs, BENCH_FLUSH
 * gives the server another flush time (ms). */
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <math.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "liss_test_util.h"
#include "tavserver_runner.h"

extern char **environ;

#ifdef HAVE_LIBMSEED

namespace {

using liss_test::Record;

constexpr REAL64 kRate = 100.0;
constexpr REAL64 kBehind = 5.0;   /* the tree ends this many seconds before now */

std::string Program(const char *env, const char *built)
{
    const char *other = getenv(env);
    return other != NULL && *other != 0 ? other : built;
}

struct Tree {
    std::string root, day_file, cache, picture;

    Tree()
    {
        char pattern[] = "/tmp/bench_sds_current_XXXXXX";
        const std::string dir = mkdtemp(pattern) != NULL ? pattern : "/tmp/bench_sds_current";
        root = dir + "/sds";
        cache = dir + "/warm.cache";
        picture = dir + "/warm.png";
        const time_t now = time(NULL);
        const REAL64 midnight = floor((REAL64) now / 86400.0) * 86400.0;
        struct tm tm;
        gmtime_r(&now, &tm);
        char rel[256];
        snprintf(rel, sizeof rel, "/%04d/CH/DAVOX/HHZ.D/CH.DAVOX.00.HHZ.D.%04d.%03d",
                 tm.tm_year + 1900, tm.tm_year + 1900, tm.tm_yday + 1);
        day_file = root + rel;
        /* From the start of the previous hour, so the cache and the run share hours. */
        const REAL64 start = std::max(midnight, floor((REAL64) now / 3600.0) * 3600.0 - 3600.0);
        liss_test::PackOptions opt;
        opt.rate = kRate;
        opt.start = start;
        opt.network = "CH";
        opt.station = "DAVOX";
        opt.location = "00";
        opt.channel = "HHZ";
        const size_t samples = (size_t) (((REAL64) now - kBehind - start) * kRate);
        const std::vector<Record> records =
            liss_test::PackWithLibmseed(liss_test::DesignedSeries(samples, 1 << 16, 5), opt);
        std::filesystem::create_directories(std::filesystem::path(day_file).parent_path());
        std::ofstream out(day_file, std::ios::binary);
        for (const Record &rec : records)
            out.write((const char *) rec.data(), (long) rec.size());
    }
    ~Tree()
    {
        std::error_code ec;
        std::filesystem::remove_all(std::filesystem::path(root).parent_path(), ec);
    }

    /* The day file's modification time `ago` seconds back. */
    void Touch(double ago) const
    {
        struct timespec times[2];
        clock_gettime(CLOCK_REALTIME, &times[0]);
        times[0].tv_sec -= (time_t) ago;
        times[1] = times[0];
        utimensat(AT_FDCWD, day_file.c_str(), times, 0);
    }
};

/* One plotter run; its CPU seconds (user and system) go to `cpu`. */
int RunPlotter(const Tree &tree, int port, double *cpu)
{
    const std::string program = Program("BENCH_HELICORDER", HELICORDER_PATH);
    std::vector<std::string> words = {program, "sta=DAVOX", "chan=HHZ", "lcode=00",
                                      "file=" + tree.picture, "cache=" + tree.cache,
                                      "port=" + std::to_string(port)};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid)
        return -1;
    *cpu = (double) usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 +
           (double) usage.ru_stime.tv_sec + usage.ru_stime.tv_usec * 1e-6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void WarmRun(benchmark::State &state, double written_ago)
{
    Tree tree;
    tree.Touch(60.0);
    TavServerRunner server;
    std::vector<std::string> args = {"--sds", tree.root};
    if (getenv("BENCH_FLUSH") != NULL)
        args.insert(args.end(), {"--flush", getenv("BENCH_FLUSH")});
    if (!server.StartPath(Program("BENCH_TAVSERVER", TAVSERVER_PATH), args)) {
        state.SkipWithError("tavserver did not start");
        return;
    }
    double cpu = 0.0, cpu_all = 0.0;
    RunPlotter(tree, server.Port(), &cpu);   /* fills the cache */
    for (auto _ : state) {
        tree.Touch(written_ago);
        const int status = RunPlotter(tree, server.Port(), &cpu);
        if (status != 0 && status != 7)   /* 7: no font, the picture is drawn anyway */
            state.SkipWithError("the plotter run failed");
        cpu_all += cpu;
    }
    state.counters["cpu_s"] = cpu_all / (double) std::max<benchmark::IterationCount>(1, state.iterations());
}

/* No one writes the tree: the answer comes at once. */
void BM_WarmRunCurrentSds(benchmark::State &state)
{
    WarmRun(state, 60.0);
}
BENCHMARK(BM_WarmRunCurrentSds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

/* The day file was written to just now: the server waits its flush time for more. */
void BM_WarmRunSdsBeingWritten(benchmark::State &state)
{
    WarmRun(state, 0.0);
}
BENCHMARK(BM_WarmRunSdsBeingWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

} // namespace

#endif /* HAVE_LIBMSEED */

BENCHMARK_MAIN();
