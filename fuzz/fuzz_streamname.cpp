/* Stream and site specifiers (tavExpandStreamNameSpecifier, tavExpandSeqnoSiteSpecifier,
 * tavStringToStreamName), as typed on a command line: every name taken has its fields
 * terminated within their widths and renders within its text size, and the list's array
 * view matches the list.
 *
 * Input: the specifier. */
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz_common.h"
#include "list.h"
#include "tav.h"

namespace {

void CheckName(const TAV_STREAM_NAME *name)
{
    FUZZ_CHECK(memchr(name->sta, 0, sizeof name->sta) && memchr(name->chn, 0, sizeof name->chn) &&
                   memchr(name->loc, 0, sizeof name->loc) && memchr(name->chnloc, 0, sizeof name->chnloc),
               "name field not terminated");
    char buf[TAV_STREAM_NAME_STRING_SIZE];
    tavStreamNameString(name, buf);
    FUZZ_CHECK(strlen(buf) < sizeof buf, "name text too long");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string spec((const char *) data, size);
    spec = spec.c_str();

    LNKLST *names = tavExpandStreamNameSpecifier(spec.c_str());
    if (names != NULL) {
        UINT32 i = 0;
        for (LNKLST_NODE *node = listFirstNode(names); node != NULL; node = listNextNode(node), i++) {
            FUZZ_CHECK(node->length == sizeof(TAV_STREAM_NAME), "entry of %u bytes", node->length);
            FUZZ_CHECK(names->array != NULL && names->array[i] == node->payload, "array view differs");
            CheckName((const TAV_STREAM_NAME *) node->payload);
        }
        listDestroy(names);
    }

    LNKLST *sites = tavExpandSeqnoSiteSpecifier(spec.c_str());
    if (sites != NULL) {
        for (LNKLST_NODE *node = listFirstNode(sites); node != NULL; node = listNextNode(node)) {
            FUZZ_CHECK(node->length > 0 && memchr(node->payload, 0, node->length) != NULL, "site not terminated");
        }
        listDestroy(sites);
    }

    TAV_STREAM_NAME one;
    memset(&one, 0, sizeof one);
    if (tavStringToStreamName(spec.c_str(), &one)) CheckName(&one);

    TAV_DATA_REQUEST *req = tavAllocSimpleDataRequest(1700000000.0, 1700086400.0, spec.c_str());
    if (req != NULL) {
        FUZZ_CHECK(req->nreq == 0 || req->req.twind != NULL, "entries without an array");
        tavFreeDataRequest(req);
    }
    return 0;
}
