#include "read_watch.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <linux/tcp.h>
#include <stddef.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

BOOL PeerWindowOf(int sd, PeerWindow *out)
{
    struct tcp_info info;
    memset(&info, 0, sizeof(info));
    socklen_t len = sizeof(info);
    if (getsockopt(sd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return FALSE;
    if (len < offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof(info.tcpi_snd_wnd)) return FALSE;
    /* Unacknowledged and unsent bytes together; the window is counted from the first of them. */
    int queued = 0;
    if (ioctl(sd, SIOCOUTQ, &queued) != 0) return FALSE;
    out->waiting = (INT64) queued - (INT64) info.tcpi_snd_wnd;
    out->edge = info.tcpi_bytes_acked + info.tcpi_snd_wnd;
    return TRUE;
}

double ReadWatch::StalledMs(int sd, double now)
{
    PeerWindow w;
    if (!PeerWindowOf(sd, &w) || w.waiting <= 0) {
        since_ = 0.0;
        waiting_ = 0;
        return 0.0;
    }
    waiting_ = w.waiting;
    if (since_ == 0.0 || w.edge != edge_) {
        since_ = now;
        edge_ = w.edge;
    }
    return now - since_;
}
