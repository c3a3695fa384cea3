/* The SeedLink feed of the server: records into the SDS tree as they arrive. */
#include "feeds.h"

BOOL SeedLinkFeed::Start(const ServerOptions &opts, const SEEDLINK_PARAMS *params, std::string *error)
{
    char why[512] = "";
    sl_ = seedlinkCreate(opts.seedlink_host.c_str(), opts.seedlink_port, opts.seedlink_streams.c_str(),
                         opts.seedlink_state.c_str(), params, lp_, why, sizeof why);
    if (sl_ == nullptr) {
        *error = std::string("seedlink feed: ") + why;
        return FALSE;
    }
    thread_ = std::thread([this] { seedlinkRun(sl_, Store, this); });
    return TRUE;
}

void SeedLinkFeed::Stop()
{
    if (sl_ == nullptr) return;
    seedlinkStop(sl_);
    if (thread_.joinable()) thread_.join();
    sl_ = seedlinkClose(sl_);
}

/* A record the archive refuses is bad and is skipped (asking for it again would bring the
 * same); one it fails to write is asked for again after a pause. */
BOOL SeedLinkFeed::Store(void *arg, const SEEDLINK_RECORD *record)
{
    SeedLinkFeed *feed = static_cast<SeedLinkFeed *>(arg);
    MSARCHIVE_SDS_WRITE out;
    int rc = msarchiveSdsWrite(feed->writer_, record->data, SEEDLINK_RECLEN, &out);
    if (rc == MSARCHIVE_WRITTEN || rc == MSARCHIVE_HELD) return TRUE;
    if (rc == MSARCHIVE_REFUSED) {
        if (feed->refused_.insert(out.stream).second)
            logioMsg(feed->lp_, LOG_INFO, "seedlink: record %06X of %s not written: %s", record->seqno,
                     out.stream, out.reason);
        return TRUE;
    }
    logioMsg(feed->lp_, LOG_ERR, "seedlink: cannot write %s: %s", out.path[0] ? out.path : out.stream,
             out.reason);
    return FALSE;
}
