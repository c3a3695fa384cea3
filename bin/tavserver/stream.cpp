#include "stream.h"

#include <errno.h>
#include <math.h>
#include <string.h>

#include <algorithm>
#include <limits>

#include "clock.h"

namespace {

constexpr int kStopCheckMs = 200;
/* How long a client gets to finish a frame it started while packets flow. */
constexpr int kStrayFrameMs = 1000;

}  // namespace

/* Something arrived from the client while packets flow: its leaving, or a frame it had
 * no business sending. FALSE: the connection has been closed. */
BOOL Streamer::ClientSpoke()
{
    RUVE_FRAME frame;
    switch (link_->Receive(MonoMs() + kStrayFrameMs, &frame)) {
      case Arrival::Ready:
        if (frame.payload.type == RUVE_TYPE_ALERT) {
            link_->Close();
        } else {
            link_->Refuse(RUVE_CAUSE_UNEXPECTED, "frame received during the stream");
        }
        return FALSE;
      case Arrival::Illegal:
      case Arrival::Timeout:
        link_->Refuse(RUVE_CAUSE_ILLEGAL, "bad frame during the stream");
        return FALSE;
      case Arrival::Stopped:
        link_->Refuse(RUVE_CAUSE_SHUTDOWN, "stopping");
        return FALSE;
      default:
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: client left", link_->Peer());
        link_->Close();
        return FALSE;
    }
}

BOOL Streamer::SendPacket(PlannedEntry *entry, UINT32 n, const PacketFormat &format, BOOL more)
{
    size_t filled = std::min<size_t>(entry->reader->Fill(entry->next, samples_.data(), n), n);
    if (filled == 0) {
        /* A gap: go on where the data do, or end the entry when they do not. */
        INT64 next = entry->reader->NextHeld(entry->next);
        if (next > entry->next && next <= entry->last) {
            entry->next = next;
        } else {
            char name[TAV_STREAM_NAME_STRING_SIZE];
            logioMsg(ctx_.lp, LOG_DEBUG, "%s: no more data for %s", link_->Peer(),
                     tavStreamNameString(&entry->name, name));
            entry->done = TRUE;
        }
        return TRUE;
    }
    BuildPacket(entry->name, entry->srate, entry->rate, entry->next, samples_.data(),
                (UINT32) filled, format, &payload_, entry->reader->TimeShift());
    if (faults_->Due(packets_) && !faults_->Apply(payload_, packets_)) return FALSE;
    if (!link_->Send(TAV_RUVE_GENERIC_TS, payload_.data(), (UINT32) payload_.size(), more && filled == n)) {
        logioMsg(ctx_.lp, LOG_DEBUG, "%s: send failed: %s", link_->Peer(), strerror(errno));
        link_->Close();
        return FALSE;
    }
    held_ = more && filled == n;
    entry->next += (INT64) filled;
    ++packets_;
    return TRUE;
}

VOID Streamer::Run(RequestPlan *plan)
{
    const PacketFormat format = PacketFormatFor(*plan);
    const UINT32 plen = std::max<UINT32>(1, std::min(ctx_.opts->packet, MaxPacketSamples(format)));
    const double flush = ctx_.opts->flush_ms / 1000.0;
    const double heartbeat = ctx_.opts->heartbeat_ms;
    samples_.assign(plen, 0);

    for (;;) {
        if (link_->Stopping()) {
            link_->Refuse(RUVE_CAUSE_SHUTDOWN, "stopping");
            return;
        }
        if (link_->NotReading()) return;
        if (faults_->StallDue(packets_)) {
            faults_->Apply(payload_, packets_);
            return;
        }
        double now = ctx_.clock->Now();
        PlannedEntry *best = NULL;
        UINT32 best_n = 0;
        INT64 best_avail = 0;
        BOOL open = FALSE;
        double wake = std::numeric_limits<double>::infinity();
        for (PlannedEntry &e : plan->entries) {
            if (e.done || e.next > e.last) continue;
            open = TRUE;
            INT64 upto = std::min(e.last, e.reader->Available(now).last);
            INT64 avail = upto - e.next + 1;
            /* The window's end is here and the source is not being written: what it holds
             * is all there is, nothing is waited for. */
            auto settled = [&] {
                return !e.keepup && IndexTime(e.last, e.rate) <= now && !e.reader->Growing(flush);
            };
            UINT32 n = 0;
            if (avail >= (INT64) plen) {
                n = plen;
            } else if (avail > 0 && (upto == e.last || IndexTime(e.next, e.rate) + flush <= now || settled())) {
                n = (UINT32) avail;
            }
            if (n > 0) {
                if (best == NULL || IndexTime(e.next, e.rate) < IndexTime(best->next, best->rate)) {
                    best = &e;
                    best_n = n;
                    best_avail = avail;
                }
                continue;
            }
            if (avail <= 0 && !e.keepup && (IndexTime(e.last, e.rate) + flush < now || settled())) {
                /* The window's end has passed and the source holds nothing more of it: the
                 * data are not coming (a file source that ends early). */
                e.done = TRUE;
                continue;
            }
            double ready = std::min(IndexTime(e.next + plen - 1, e.rate),
                                    IndexTime(e.next, e.rate) + flush);
            if (!e.keepup) ready = std::min(ready, IndexTime(e.last, e.rate));
            /* Data that should be there by now but are not: look again a little later. */
            if (ready <= now) ready = now + kStopCheckMs / 1000.0;
            wake = std::min(wake, ready);
        }
        if (open && best == NULL && wake == std::numeric_limits<double>::infinity()) {
            continue;   /* the last open entries ended in this pass: complete at once */
        }
        if (!open) {
            logioMsg(ctx_.lp, LOG_INFO, "%s: request complete, %lu packets", link_->Peer(),
                     (unsigned long) packets_);
            link_->SendUINT32(RUVE_TYPE_ALERT, RUVE_CAUSE_COMPLETE);
            link_->Close();
            return;
        }

        link_->NoteWaiting(best == NULL);
        if (best != NULL) {
            if (link_->ClientSpoke() && !ClientSpoke()) return;
            /* A whole packet more is due at once: this one may wait for it in the socket. */
            BOOL more = !faults_->Armed() && best_avail - (INT64) best_n >= (INT64) plen;
            if (!SendPacket(best, best_n, format, more)) return;
            continue;
        }

        /* Nothing to send yet: wait for the data, the next heartbeat or the client; a packet
         * held back for one that did not come after all goes first. */
        if (held_) {
            link_->Push();
            held_ = FALSE;
        }
        double until_data = (wake - now) * 1000.0;
        double until_beat = link_->LastSend() + heartbeat - MonoMs();
        double wait = std::clamp(std::min(until_data, until_beat), 0.0, (double) kStopCheckMs);
        if (link_->WaitForClient((int) ceil(wait)) && !ClientSpoke()) return;
        if (MonoMs() - link_->LastSend() >= heartbeat && !link_->Send(RUVE_TYPE_HEARTBEAT, NULL, 0)) {
            logioMsg(ctx_.lp, LOG_DEBUG, "%s: heartbeat failed: %s", link_->Peer(), strerror(errno));
            link_->Close();
            return;
        }
    }
}
