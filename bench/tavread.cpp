/* Reading a full day of one 100-samples-per-second stream from the data server over
 * loopback: one client alone, and 20 clients at once, each reading the whole day. The
 * server is started once for the program on a free port with its clock fixed two days
 * after the day read, so the whole day lies in its disk loop. Counters: samples read per
 * iteration and samples per second over all clients. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "tav.h"

namespace {

constexpr REAL64 kDay = 1700006400.0;  /* 2023-11-15 00:00:00 UTC */
constexpr int kRate = 100;

#ifdef TAVSERVER_PATH

int FreePort()
{
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sd, (sockaddr *) &addr, sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(sd, (sockaddr *) &addr, &len);
    close(sd);
    return ntohs(addr.sin_port);
}

bool Accepting(int port)
{
    int sd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    bool ok = connect(sd, (sockaddr *) &addr, sizeof(addr)) == 0;
    close(sd);
    return ok;
}

/* The server process, started on first use and stopped at exit. */
class ServerProcess {
  public:
    static ServerProcess &Get()
    {
        static ServerProcess server;
        return server;
    }
    int port() const { return port_; }
    bool running() const { return pid_ > 0; }

    ~ServerProcess()
    {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

  private:
    ServerProcess() : port_(FreePort())
    {
        std::string port = std::to_string(port_);
        std::string rate = std::to_string(kRate);
        std::string now = std::to_string((long long) (kDay + 2 * 86400));
        pid_ = fork();
        if (pid_ == 0) {
            execl(TAVSERVER_PATH, TAVSERVER_PATH, "--port", port.c_str(), "--rate", rate.c_str(),
                  "--now", now.c_str(), "--max-clients", "64", "--log", "/dev/null", (char *) nullptr);
            _exit(127);
        }
        for (int i = 0; i < 200 && pid_ > 0 && !Accepting(port_); i++) usleep(25000);
        if (pid_ > 0 && !Accepting(port_)) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    int port_;
    pid_t pid_ = -1;
};

/* Reads the whole day of one stream; returns the samples read, -1 on failure. */
long long ReadDay(int port)
{
    TAV_PARAM par;
    tavInitDefaultPar(&par);
    tavSetServerPort(&par, port);
    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(kDay, kDay + 86400 - 1.0 / kRate,
                                                      "syn.bhz.00");
    tavSetDatreqFormat(req, TAV_FORMAT_GENERIC);
    tavSetDatreqCompress(req, TAV_COMP_ZUN);
    TAV *tav = tavInitiateDataRequest("127.0.0.1", &par, req);
    tavFreeDataRequest(req);
    if (tav == nullptr) return -1;

    long long samples = 0;
    int status = 0;
    TAV_GENERIC_TS *ts;
    while ((ts = tavReadGenericTS(tav, &status)) != nullptr) {
        samples += ts->hdr.nsamp;
        benchmark::DoNotOptimize(ts->data);
    }
    tavClose(tav);
    return status == 1 ? samples : -1;
}

void BM_ReadDay(benchmark::State &state)
{
    ServerProcess &server = ServerProcess::Get();
    if (!server.running()) {
        state.SkipWithError("tavserver did not start");
        return;
    }
    const int clients = (int) state.range(0);
    long long total = 0;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        std::atomic<long long> sum{0};
        std::atomic<bool> failed{false};
        for (int c = 0; c < clients; c++) {
            threads.emplace_back([&] {
                long long n = ReadDay(server.port());
                if (n != (long long) 86400 * kRate) failed = true;
                sum += n;
            });
        }
        for (std::thread &t : threads) t.join();
        if (failed) {
            state.SkipWithError("a client did not read the whole day");
            return;
        }
        total += sum;
    }
    state.counters["samples"] = benchmark::Counter((double) total / state.iterations());
    state.counters["samples/s"] = benchmark::Counter((double) total, benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadDay)->Arg(1)->Arg(20)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();

#else

void BM_ReadDay(benchmark::State &state)
{
    state.SkipWithError("built without the data server (TAVSERVER_PATH)");
    for (auto _ : state) {
    }
}

BENCHMARK(BM_ReadDay);

#endif

} // namespace

BENCHMARK_MAIN();
