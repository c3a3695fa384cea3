/* The command line: name=value words matched by prefix, without regard to letter case,
 * in a fixed order; and the usage text. */
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "display.h"
#include "plotter.h"
#include "tav.h"
#include "words.h"

namespace {

/* The values of the words checked once the whole line is read. */
std::string portWord;
std::string timeoutWord;
bool havePortWord = false;
bool haveTimeoutWord = false;

/* The largest magnitude a 32-bit float setting holds. */
constexpr double kFloatMax = 3.4e38;

bool SetFloatWord(const char *word, const char *v, REAL32 *out)
{
    double value = 0;
    if (!NumberWord(word, v, -kFloatMax, kFloatMax, &value))
        return false;
    *out = (REAL32)value;
    return true;
}

void SetRatioWord(const char *v)
{
    if (strcasecmp(v, "auto") == 0) {
        bAutoRatio = TRUE;
        return;
    }
    bAutoRatio = FALSE;
    REAL32 value = 0;
    if (!SetFloatWord("ratio", v, &value))
        return;
    if (value == 0.0f)
        RefuseWord("ratio", v, "pixels per count cannot be 0");
    else
        ratio = value;
}

void SetClipWord(const char *v)
{
    long value = 0;
    if (IntegerWord("clip", v, 1, 1000, &value))
        cliplevel = (INT32)value;
}

struct Setting {
    const char *prefix;
    size_t compared;   /* characters of the word compared with the prefix */
    void (*apply)(const char *value);
};

/* The order decides which prefix a word is taken for. */
const Setting kSettings[] = {
    {"PORT=", 5, [](const char *v) { portWord = v; havePortWord = true; }},
    {"clip=", 5, SetClipWord},
    {"STA=", 4, [](const char *v) { qsta = v; }},
    {"CHAN=", 5, [](const char *v) { qchan = v; }},
    {"SERVER=", 7, [](const char *v) { qserver = v; }},
    {"LCODE=", 6, [](const char *v) { qlcode = v; }},
    {"FILE=", 5, [](const char *v) { qFileName = v; }},
    {"RATIO=", 6, SetRatioWord},
    {"CALIB=", 6, [](const char *v) { SetFloatWord("calib", v, &calib); }},
    {"CALPER=", 7, [](const char *v) { SetFloatWord("calper", v, &calper); }},
    {"CACHE=", 6, [](const char *v) { cacheFileName = v; }},
    {"-V", 2, [](const char *) { bVerbose = TRUE; }},
    {"THUMBNAIL=", 10, [](const char *v) { sThumbnail = v; }},
    {"TIMEOUT=", 8, [](const char *v) { timeoutWord = v; haveTimeoutWord = true; }},
    {"FILTER=", 7, SetFilterWord},
    {"DETREND=", 8, SetDetrendWord},
    {"COLORS=", 7, SetColoursWord},
    {"CLIPCOLOR=", 10, SetClipColourWord},
    {"GAPS=", 5, SetGapsWord},
    {"TZ=", 3, SetZoneWord},
    {"EVENTS=", 7, SetEventsWord},
    {"MINMAG=", 7, SetMinMagWord},
    {"LABEL=", 6, SetLabelWord},
    {"WIDTH=", 6, SetWidthWord},
    {"HEIGHT=", 7, SetHeightWord},
    {"HOURS=", 6, SetHoursWord},
    {"MINUTES=", 8, SetMinutesWord},
    {"THUMBSCALE=", 11, SetThumbscaleWord},
    {"TITLE=", 6, SetTitleWord},
    {"CHECK=", 6, SetCheckWord},
    {"EVENTWARN=", 10, SetEventWarnWord},
    {"END=", 4, SetEndWord},
    {"EVENTCOLOR=", 11, SetEventColourWord},
    {"COVERAGE=", 9, SetCoverageWord},
};

bool ApplyWord(const char *word)
{
    for (const Setting &s : kSettings) {
        if (strncasecmp(word, s.prefix, s.compared) == 0) {
            s.apply(word + s.compared);
            return true;
        }
    }
    fprintf(stderr, "helicorder: %s: unknown word\n", word);
    return false;
}

bool UsageError(const char *word, const std::string &value, const char *why)
{
    RefuseWord(word, value, why);
    return false;
}

bool CheckPort()
{
    if (!havePortWord)
        return true;
    double value = 0;
    std::string why;
    /* The range first: a value too large for an integer cannot be converted to one. */
    if (!NumberValue(portWord, &value, &why) || value < 1 || value > 65535 ||
        value != std::floor(value))
        return UsageError("port", portWord, "not a TCP port number (1 to 65535)");
    port = (INT32)value;
    return true;
}

bool CheckTimeout()
{
    if (!haveTimeoutWord)
        return true;
    double value = 0;
    std::string why;
    if (!NumberValue(timeoutWord, &value, &why) || value < 0 || value > 1e9)
        return UsageError("timeout", timeoutWord, "not a number of seconds (0 for no bound)");
    runTimeout = value;
    return true;
}

/* A word a run cannot do without. */
bool Required(const char *word, const std::string &value)
{
    if (!value.empty())
        return true;
    fprintf(stderr, "helicorder: %s= missing: it is required\n", word);
    return false;
}

/* A code longer than its field of a stream name would be cut, and then name another
 * stream than the one typed. */
bool CheckLength(const char *word, const std::string &value, size_t field, const char *why)
{
    return value.size() < field ? true : UsageError(word, value, why);
}

bool CheckWords()
{
    TAV_STREAM_NAME name;
    return CheckPort() && CheckTimeout() && CheckEventColour() && CheckShape() &&
           CheckLength("sta", qsta, sizeof name.sta, "a station code has at most 7 characters") &&
           CheckLength("chan", qchan, sizeof name.chn, "a channel code has at most 3 characters") &&
           CheckLength("lcode", qlcode, sizeof name.loc,
                       "a location code has at most 2 characters");
}

} // namespace

bool ParseCmd(int argc, char **argv)
{
    portWord.clear();
    timeoutWord.clear();
    havePortWord = haveTimeoutWord = false;
    for (int i = 1; i < argc; i++) {
        if (argv[i] == nullptr || !ApplyWord(argv[i]))
            return false;
    }
    if (bBadWord || !CheckWords())
        return false;
    if (!Required("sta", qsta) || !Required("chan", qchan))
        return false;
    if (qserver.empty())
        qserver = "127.0.0.1";
    return Required("file", qFileName);
}

void Usage(const char *argv0)
{
    printf("Usage: %s parameters\n", argv0 != nullptr ? argv0 : "helicorder");
    printf("Parameters:\n");
    printf("file=string\t\t\t-output bitmap file name. PNG format. *required*\n");
    printf("thumbnail=string\t-thumbnail name. PNG format. *if required*\n");
    printf("server=string\t\t-sets the name of the server to the specified string. Default value is 127.0.0.1\n");
    printf("port=int\t\t\t-sets the port number. Default value is 39136\n");
    printf("sta=string\t\t\t-station name. *required*\n");
    printf("chan=string\t\t\t-channel name. *required*\n");
    printf("lcode=string\t\t-location code. *if required*\n");
    printf("ratio=float\t\t\t-pixel/count ratio. Default value is 0.003\n");
    printf("calib=float\t\t\t-calibration value.\n");
    printf("calper=float\t\t-calibration period.\n");
    printf("cache=file name\t\t-file to keep downloaded data which will be used in the next session\n");
    printf("clip=int\t\t\t- trace clip level. Default value is 3\n");
    printf("-v\t\t\t\t\t-verbose\n");
    printf("timeout=seconds\t\t-longest time of the whole run, 0 for no bound. Default value is 120\n");
    printf("filter=hp:F|lp:F|bp:F1:F2|auto\t-4th-order Butterworth filter, Hz\n");
    printf("detrend=on\t\t\t-take a straight line off each hour instead of its mean\n");
    printf("colors=RRGGBB,...\t-line colours cycled hour by hour\n");
    printf("clipcolor=RRGGBB\t-colour of the clipped parts. Default value is red once colours are on\n");
    printf("gaps=shade\t\t\t-shade the columns where samples are missing\n");
    printf("tz=Area/City\t\t-hour labels in local time\n");
    printf("events=file name\t-mark the earthquakes of an event text file\n");
    printf("minmag=float\t\t-smallest magnitude marked\n");
    printf("label=on\t\t\t-a line under the frame with the scale, filter, time zone and times\n");
    printf("width=int height=int\t-picture size in pixels, 300 to 8000. Default value is 1000 x 600\n");
    printf("hours=int\t\t\t-hours shown, 1 to 72. Default value is 24\n");
    printf("minutes=int\t\t\t-minutes per line: 5, 10, 15, 20, 30, 60 or 120. Default value is 60\n");
    printf("thumbscale=float\t-thumbnail size as a factor, 0.05 to 1. Default value is 0.2\n");
    printf("title=text\t\t\t-title under the frame in place of the station and date\n");
    printf("check=on\t\t\t-check the words (and the events file), connect to nothing, write nothing\n");
    printf("eventwarn=off\t\t-no message for each bad line of the events file\n");
    printf("ratio=auto\t\t\t-the scale from the samples, a 1-2-5 step of counts per trace\n");
    printf("eventcolor=RRGGBB\t-colour of the event marks. Default value is blue, or one unlike colors=\n");
    printf("end=TIME\t\t\t-draw the window ending at TIME (YYYY-MM-DDThh:mm:ssZ or seconds since 1970); the cache is only read\n");
    printf("coverage=file name\t-write the window's start, end and the seconds of it the samples cover\n");
}

std::string BuildStreamSpec()
{
    std::string spec = "+" + qsta + "." + qchan + "." + qlcode;
    for (char &c : spec) {
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    }
    return spec;
}
