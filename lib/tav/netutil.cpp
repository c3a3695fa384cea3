/* The list exchanges under the metadata reports: a request frame, then record frames ended
 * by an empty frame, on both the client and the server side. */
#include <errno.h>
#include <string.h>
#include <time.h>

#include <vector>

#include "tav.h"
#include "tav_internal.h"

BOOL tav_internal::RecvRecordList(RUVE *ruve, LNKLST *list, UINT32 buflen, UINT32 rectype,
                                  TAV_RECORD_HANDLER handler)
{
    if (ruve == NULL || list == NULL || handler == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    std::vector<UINT8> buf(buflen);
    RUVE_FRAME frame;
    time_t last = time(NULL);

    while (ruveRecvFrame(ruve, &frame, buf.data(), buflen)) {
        switch (frame.payload.type) {
          case RUVE_TYPE_NULL:
            return listSetArrayView(list);
          case RUVE_TYPE_ALERT:
            errno = ECONNABORTED;
            return FALSE;
          case RUVE_TYPE_UNSUPPORTED:
            errno = ENOTSUP;
            return FALSE;
          default:
            if (frame.payload.type == rectype) {
                UINT32 before = list->count;
                if (!handler(&frame, list)) return FALSE;
                if (list->count != before) last = time(NULL);
            }
            break;
        }
        /* The time-out attribute's number is taken as seconds here: a server that keeps
         * sending only heartbeats or stray frames is given up on after that long. */
        if (difftime(time(NULL), last) >= (double) ruveGetTimeoutInterval(ruve)) {
            errno = ETIMEDOUT;
            return FALSE;
        }
    }
    return FALSE;
}

BOOL tav_internal::SendRecordList(RUVE *ruve, LNKLST *list, UINT32 rectype, TAV_RECORD_PACKER packer)
{
    if (ruve == NULL || list == NULL || packer == NULL) {
        errno = EINVAL;
        return FALSE;
    }
    UINT8 buf[TAV_WFDISC_LINE_LEN + 1]; /* room for the largest record */
    for (LNKLST_NODE *node = listFirstNode(list); node != NULL; node = listNextNode(node)) {
        int len = packer(buf, node->payload, node->length);
        if (len < 0) return FALSE;
        RUVE_FRAME frame;
        memset(&frame, 0, sizeof(frame));
        frame.payload.type = rectype;
        frame.payload.len = (UINT32) len;
        frame.payload.data = buf;
        if (!ruveSendFrame(ruve, &frame)) return FALSE;
    }
    return ruveSendEmptyMessage(ruve, RUVE_TYPE_NULL);
}

LNKLST *tav_internal::RequestRecordList(TAV *tav, const char *name, TAV_REQUEST_SENDER sender,
                                        const char *sendname, UINT32 arg, TAV_LIST_RECEIVER receiver,
                                        const char *recvname)
{
    if (tav == NULL) {
        errno = EINVAL;
        return NULL;
    }
    LNKLST *list = listCreate();
    if (list == NULL) return NULL;

    const char *failed = NULL;
    if (!sender(tav->ruve, arg)) {
        failed = sendname;
    } else if (!receiver(tav->ruve, list)) {
        failed = recvname;
    }
    if (failed == NULL) return list;

    heli::ErrnoGuard keep;
    tavLogMsg(tav, LOG_INFO, "%s: %s failed", name, failed);
    listDestroy(list);
    return NULL;
}
