/* Frame signatures: this system sends the empty signature and accepts any it receives. */
#include "ruve_internal.h"

BOOL ruveSignFrame(RUVE *ruve, RUVE_FRAME *frame)
{
    (void) ruve;
    if (frame == NULL) return FALSE;
    frame->auth.id = 0;
    frame->auth.len = 0;
    return TRUE;
}

BOOL ruveVerifyFrame(RUVE_FRAME *frame)
{
    if (frame == NULL) return FALSE;
    frame->auth.verified = TRUE;
    return frame->auth.verified;
}

BOOL ruveSignatureOK(RUVE_FRAME *frame)
{
    if (frame == NULL) return FALSE;
    return frame->auth.len == 0 ? TRUE : frame->auth.verified;
}

BOOL ruveAuthInit(RUVE *ruve)
{
    (void) ruve;
    return TRUE;
}
