/* The metadata report lists as received (tavRuveRecvStreamSohList, ...CnfList,
 * ...WfdiscList): each list ends on its end marker or fails with an error number, every
 * record stored came whole from one frame, and every record renders as text.
 *
 * Input: 1 byte report kind (0 state of health, 1 stream configuration, 2 wfdisc; with its
 * top bit set the frames are also dumped to the traffic log), then frames as records (see
 * fuzz_tav.h): 2 bytes type, 1 byte length, payload. */
#include <stdint.h>
#include <string.h>

#include "fuzz_tav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    int kind = (data[0] & 0x7F) % 3;
    bool traffic_log = (data[0] & 0x80) != 0;
    std::vector<UINT8> stream = fuzz::FramesFromRecords(data + 1, size - 1);
    fuzz::FedSocket sock(stream.data(), stream.size());
    RUVE *ruve = fuzz::HandleOn(sock.Release(), traffic_log);

    LNKLST *list = listCreate();
    FUZZ_CHECK(list != NULL, "list");
    errno = 0;
    BOOL ok = kind == 0 ? tavRuveRecvStreamSohList(ruve, list)
            : kind == 1 ? tavRuveRecvStreamCnfList(ruve, list)
                        : tavRuveRecvWfdiscList(ruve, list);
    if (!ok) FUZZ_CHECK(errno != 0, "failed list without an error number");

    char buf[TAV_REPORT_STRING_LEN];
    for (LNKLST_NODE *node = listFirstNode(list); node != NULL; node = listNextNode(node)) {
        if (kind == 0) {
            FUZZ_CHECK(node->length == sizeof(TAV_STREAM_SOH), "record of %u bytes", node->length);
            tavStreamSohString((TAV_STREAM_SOH *) node->payload, buf);
            FUZZ_CHECK(strlen(buf) < sizeof buf, "text too long");
        } else if (kind == 1) {
            FUZZ_CHECK(node->length == sizeof(TAV_STREAM_CNF), "record of %u bytes", node->length);
            tavStreamCnfString((TAV_STREAM_CNF *) node->payload, buf);
            FUZZ_CHECK(strlen(buf) < sizeof buf, "text too long");
        } else {
            FUZZ_CHECK(node->length == TAV_WFDISC_LINE_LEN + 1, "line of %u bytes", node->length);
            const char *line = (const char *) node->payload;
            FUZZ_CHECK(strnlen(line, node->length) <= TAV_WFDISC_LINE_LEN, "line not terminated");
        }
    }
    if (ok) FUZZ_CHECK(list->count == 0 || list->array != NULL, "no array view");
    listDestroy(list);
    ruveClose(ruve);
    return 0;
}
