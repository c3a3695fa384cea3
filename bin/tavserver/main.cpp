#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "feeds.h"
#include "mseed_source.h"
#include "clock.h"
#include "options.h"
#include "server.h"
#include "util.h"

static std::atomic<bool> g_stop{false};

static void OnSignal(int)
{
    g_stop.store(true);
}

static std::vector<TAV_STREAM_NAME> StreamList(const std::string &spec)
{
    std::vector<TAV_STREAM_NAME> names;
    LNKLST *list = tavExpandStreamNameSpecifier(spec.c_str());
    for (UINT32 i = 0; list != NULL && i < list->count; ++i) {
        names.push_back(*(const TAV_STREAM_NAME *) list->array[i]);
    }
    listDestroy(list);
    return names;
}

int main(int argc, char **argv)
{
    if (utilVersionAsked(argc, argv, "tavserver"))
        return 0;
    ServerOptions opts;
    std::string error;
    if (!ParseServerOptions(argc, argv, &opts, &error)) {
        if (!error.empty()) fprintf(stderr, "tavserver: %s\n", error.c_str());
        fputs(ServerUsage(), error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 1;
    }

    static LOGIO logio;
    if (!logioInit(&logio, opts.log.c_str(), NULL, "tavserver")) {
        fprintf(stderr, "tavserver: cannot log to %s: %s\n", opts.log.c_str(), strerror(errno));
        return 1;
    }
    logioSetThreshold(&logio, opts.debug ? LOG_DEBUG : LOG_INFO);

    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<DataSource> source;
    MSARCHIVE_SDS_WRITER *writer = NULL;
    if (!opts.seedlink_host.empty() || !opts.fdsn.empty()) {
        writer = msarchiveSdsOpen(opts.sds.c_str());
        if (writer == NULL) {
            fprintf(stderr, "tavserver: cannot write into %s: %s\n", opts.sds.c_str(), strerror(errno));
            return 1;
        }
    }
    if (!opts.sds.empty() || !opts.mseed.empty()) {
        std::unique_ptr<MseedSource> files = opts.sds.empty()
                                                 ? MseedSourceFromPaths(opts.mseed, stderr, &error)
                                                 : MseedSourceFromSds(opts.sds, opts.network, stderr, &error);
        if (!files) {
            fprintf(stderr, "tavserver: %s\n", error.c_str());
            return 1;
        }
        if (!opts.fdsn.empty()) {
            FdsnParams fdsn;
            fdsn.wait_ms = opts.fdsn_wait_ms;
            source = std::make_unique<FdsnSource>(std::move(files), opts.sds, opts.fdsn, opts.network,
                                                  writer, fdsn, &logio);
        } else {
            source = std::move(files);
        }
    } else {
        source = std::make_unique<SynthSource>(opts.rate, opts.span, StreamList(opts.streams));
    }
    ServerClock clock = opts.fixed_now ? ServerClock(opts.now) : ServerClock();
    Server server(opts, *source, clock, &logio);
    if (!server.Listen(&error)) {
        fprintf(stderr, "tavserver: %s\n", error.c_str());
        return 1;
    }
    printf("listening on %s\n", server.BoundAddress().c_str());
    fflush(stdout);
    if (opts.mseed.empty() && opts.sds.empty())
        logioMsg(&logio, LOG_INFO, "listening on %s, %g samples per second",
                 server.BoundAddress().c_str(), opts.rate);
    else
        logioMsg(&logio, LOG_INFO, "listening on %s, serving miniSEED files",
                 server.BoundAddress().c_str());

    SeedLinkFeed feed(writer, &logio);
    if (!opts.seedlink_host.empty() && !feed.Start(opts, NULL, &error)) {
        fprintf(stderr, "tavserver: %s\n", error.c_str());
        return 1;
    }

    server.Run(g_stop);
    feed.Stop();
    msarchiveSdsClose(writer);
    logioMsg(&logio, LOG_INFO, "stopped");
    return 0;
}
