/* Process-wide settings of the plotter and their defaults. */
#include <cstdio>

#include "display.h"
#include "plotter.h"
#include "words.h"

std::string qserver;
INT32 port = 39136;
std::string qsta;
std::string qchan;
std::string qlcode;
std::string qFileName;
std::string sThumbnail;
std::string cacheFileName;
REAL32 ratio = 0.003f;
REAL32 calib = -1.0f;
REAL32 calper = -1.0f;
INT32 cliplevel = 3;
BOOL bVerbose = FALSE;
INT32 nTraceSize = 22;
INT32 nTimeRuller = 50;
std::vector<INT32> xMid(24, 0);
REAL64 runTimeout = kDefaultRunTimeout;
UINT64 runDeadline = 0;

std::vector<DataBlock> DataArray;

void ResetSettings()
{
    meanWords = 0;
    keptMeans.clear();
    drawnMeans.clear();
    qserver.clear();
    port = 39136;
    qsta.clear();
    qchan.clear();
    qlcode.clear();
    qFileName.clear();
    sThumbnail.clear();
    cacheFileName.clear();
    ratio = 0.003f;
    calib = -1.0f;
    calper = -1.0f;
    cliplevel = 3;
    bVerbose = FALSE;
    nTraceSize = 22;
    nTimeRuller = 50;
    snprintf(face_path, kFacePathSize, "%s", kLocalFace);
    xMid.assign(24, 0);
    runTimeout = kDefaultRunTimeout;
    runDeadline = 0;
    CloseCache();
    DataArray.clear();
    ForgetSampleChecks();
    ResetDisplaySettings();
    ResetShape();
    ResetWordSettings();
}
