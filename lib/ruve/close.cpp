/* Closing and releasing a handle. */
#include <stdlib.h>
#include <sys/socket.h>
#include "ruve_internal.h"
#include "util.h"

RUVE *ruveClose(RUVE *ruve)
{
    if (ruve == NULL) return NULL;
    ErrnoGuard keep;
    if (ruve->sd != -1) {
        shutdown(ruve->sd, SHUT_RDWR);
        ruve->sd = utilCloseSocket(ruve->sd);
    }
    LogMsg(ruve, LOG_DEBUG, "%s: %s: connection closed", ruve->peer.ident, "ruveClose");
    MUTEX_DESTROY(&ruve->mutex);
    if (ruve->dbgfp != NULL) {
        fclose(ruve->dbgfp);
        ruve->dbgfp = NULL;
    }
    return ruveFree(ruve);
}

RUVE *ruveFree(RUVE *ruve)
{
    if (ruve == NULL) return NULL;
    free(ruve->attr.at_dbgpath);
    free(ruve);
    return NULL;
}
