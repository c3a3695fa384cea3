/* Values of the command-line words, the line naming a refused one, and check=on. */
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <strings.h>
#include <vector>

#include "display.h"
#include "bands.h"
#include "words.h"

// Turns command-line words into settings and applies the rules that go with them. The setters
// parse a value and either store it in file-wide state or pass it to RefuseWord, which prints a
// line and marks the command line bad. Number words pass through layers: text to finite number,
// then range, then wholeness. Later calls read the stored state to test the end time against the
// clock, pick or check the event colour, and measure and write coverage. ResetWordSettings puts
// the defaults back.
BOOL bCheckOnly = FALSE;
BOOL bEventWarn = TRUE;
BOOL bEndTime = FALSE;
REAL64 endTime = 0;

namespace {
std::string endText;   /* end= as typed */
} // namespace

// Only prints and sets the flag; the caller goes on, so several bad words each get their own line.
void RefuseWord(const char *word, const std::string &value, const std::string &why)
{
    fprintf(stderr, "helicorder: %s=%s: %s\n", word, value.c_str(), why.c_str());
    bBadWord = TRUE;
}

namespace {

bool ParseWhole(const std::string &text, double *value)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const double v = strtod(text.c_str(), &end);
    /* strtod takes "nan", "inf" and hexadecimal numbers too: none is a value here. */
    for (char c : text)
        if (c == 'x' || c == 'X' || c == 'n' || c == 'N' || c == 'i' || c == 'I')
            return false;
    // Trailing text is refused, as in "5s", and so is "1e400", which overflows. Leading blanks
    // pass, because strtod skips them.
    if (errno == ERANGE || *end != '\0' || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

} // namespace

bool NumberValue(const std::string &text, double *value, std::string *why)
{
    if (ParseWhole(text, value))
        return true;
    // The comma version is tried only to choose the message: "3,5" is still refused, but with the
    // hint "3.5". "1,2,3" becomes "1.2.3", which is no number either, and gets the plain reason.
    std::string dotted = text;
    bool comma = false;
    for (char &c : dotted)
        if (c == ',') {
            c = '.';
            comma = true;
        }
    double ignored;
    if (comma && ParseWhole(dotted, &ignored))
        *why = "not a number (write the decimal point as \".\": " + dotted + ")";
    else
        *why = "not a number";
    return false;
}

bool NumberWord(const char *word, const std::string &text, double lowest, double highest,
                double *value)
{
    std::string why;
    double v = 0;
    if (!NumberValue(text, &v, &why)) {
        RefuseWord(word, text, why);
        return false;
    }
    // Both limits are themselves allowed.
    if (v < lowest || v > highest) {
        char range[96];
        snprintf(range, sizeof range, "out of range (%g to %g)", lowest, highest);
        RefuseWord(word, text, range);
        return false;
    }
    *value = v;
    return true;
}

bool IntegerWord(const char *word, const std::string &text, long lowest, long highest,
                 long *value)
{
    double v = 0;
    if (!NumberWord(word, text, (double)lowest, (double)highest, &v))
        return false;
    // Tests the value, not the spelling: "1e3" and "2.0" pass, "2.5" does not.
    if (v != std::floor(v)) {
        RefuseWord(word, text, "not a whole number");
        return false;
    }
    *value = (long)v;
    return true;
}

// Ignores case, and leaves *out alone when the value is neither word.
bool ParseSwitch(const char *value, BOOL *out, const char *on)
{
    if (strcasecmp(value, on) == 0) {
        *out = TRUE;
        return true;
    }
    if (strcasecmp(value, "off") == 0) {
        *out = FALSE;
        return true;
    }
    return false;
}

void SetCheckWord(const char *value)
{
    if (!ParseSwitch(value, &bCheckOnly, "on"))
        RefuseWord("check", value, "expected on or off");
}

void SetEventWarnWord(const char *value)
{
    if (!ParseSwitch(value, &bEventWarn, "on"))
        RefuseWord("eventwarn", value, "expected on or off");
}

void SetEndWord(const char *value)
{
    /* Up to the last second of the year 9999. */
    constexpr double kLatest = 253402300799.0;
    double t = 0;
    std::string why;
    if (!ParseIsoTime(value, &t) && !NumberValue(value, &t, &why)) {
        RefuseWord("end", value, "expected YYYY-MM-DDThh:mm:ssZ or seconds since 1970");
        return;
    }
    if (t < 0 || t > kLatest) {
        RefuseWord("end", value, "out of range (1970 to 9999)");
        return;
    }
    // Set only after both checks, so a refused end= leaves an earlier good one in force.
    endTime = t;
    bEndTime = TRUE;
    endText = value;
}

bool EndTimeIsPast(time_t now)
{
    // An end equal to the clock counts as past. A later one prints its own message and does not
    // set bBadWord.
    if (!bEndTime || endTime <= (REAL64)now)
        return true;
    fprintf(stderr, "helicorder: end=%s: later than the clock; only a past window can be drawn\n",
            endText.c_str());
    return false;
}

namespace {

Colour eventColour;
BOOL bEventColour = FALSE;
std::string eventColourText;

/* Two colours a reader could take for one another: within 100 of 255 on each channel's
 * scale, as a distance. */
bool Close(const Colour &a, const Colour &b)
{
    // Channels run to 65535, and 65535 / 257 = 255. Blue values of 65535 and 40000, other channels
    // equal, lie about 99.4 apart and so count as close.
    const double dr = (a.r - b.r) / 257.0, dg = (a.g - b.g) / 257.0, db = (a.b - b.b) / 257.0;
    return std::sqrt(dr * dr + dg * dg + db * db) < 100;
}

bool CloseToTheLines(const Colour &c)
{
    for (const Colour &line : lineColours)
        if (Close(c, line))
            return true;
    return ColoursOn() && Close(c, clipColour);
}

} // namespace

Colour EventColour()
{
    if (bEventColour)
        return eventColour;
    // Order is preference: the first candidate far enough from the lines wins, and blue is the
    // fallback when none is.
    const Colour candidates[] = {
        {0, 0, 65535}, {0xC0C0, 0, 0xC0C0}, {0xE0E0, 0x7070, 0}, {0, 0xA0A0, 0},
    };
    for (const Colour &c : candidates)
        if (!CloseToTheLines(c))
            return c;
    return candidates[0];
}

void SetEventColourWord(const char *value)
{
    if (ParseColour(value, &eventColour)) {
        bEventColour = TRUE;
        eventColourText = value;
    } else {
        RefuseWord("eventcolor", value, "expected a colour RRGGBB");
    }
}

bool CheckEventColour()
{
    // The answer depends on the line and clip colours at the time of the call, so those must be
    // settled first.
    if (!bEventColour || !CloseToTheLines(eventColour))
        return true;
    RefuseWord("eventcolor", eventColourText,
               "too close to a colour of colors= (or the clip colour) to tell the marks apart");
    return false;
}

REAL64 SampleSlack()
{
    return bEndTime ? 0.0 : kClockSlack;
}

int RunCheck()
{
    if (eventsFile.empty())
        return kExitDone;
    if (eventsFile[0] != '/')
        fprintf(stderr, "helicorder: events file %s: a relative name, read from the folder "
                "each run starts in\n", eventsFile.c_str());
    std::vector<Event> events;
    const REAL64 all = std::numeric_limits<REAL64>::infinity();
    LoadEvents(eventsFile, -all, all, &events);
    return kExitDone;
}

std::string coverageFile;

void SetCoverageWord(const char *value)
{
    // An empty name is refused because an empty coverageFile means that no file was asked for.
    if (*value == '\0')
        RefuseWord("coverage", value, "expected a file name");
    else
        coverageFile = value;
}

double CoveredSeconds(const std::vector<DataBlock> &store, REAL64 begtime, REAL64 endtime)
{
    std::vector<std::pair<double, double>> spans;
    for (const DataBlock &b : store)
        if (b.ncounts > 0 && b.sint > 0)
            spans.push_back({b.tbeg, BlockEndTime(b)});
    // The sweep needs spans in order of start: reach only moves forward, so an early span met late
    // would lose its time.
    std::sort(spans.begin(), spans.end());
    double covered = 0, reach = begtime;
    for (const auto &[a, z] : spans) {
        // Counts only what lies beyond reach, so overlaps and duplicates add nothing twice. For a
        // window of 0 to 100 and spans 10-40, 30-60 and 90-120, it adds 30, 20 and 10, giving 60.
        const double lo = std::max(a, reach), hi = std::min(z, (double)endtime);
        if (hi > lo) {
            covered += hi - lo;
            reach = hi;
        }
    }
    return covered;
}

bool WriteCoverage(REAL64 begtime, REAL64 endtime, double covered)
{
    char text[128];
    const int n = snprintf(text, sizeof text, "start %.0f\nend %.0f\ncovered %.3f\n", begtime,
                           endtime, covered);
    const std::vector<unsigned char> bytes(text, text + n);
    return WriteBeside(coverageFile, bytes, "coverage file");
}

// endText and eventColour keep their old values, which is harmless because they are read only
// while bEndTime or bEventColour is set.
void ResetWordSettings()
{
    coverageFile.clear();
    bCheckOnly = FALSE;
    bEventWarn = TRUE;
    bEndTime = FALSE;
    endTime = 0;
    bAutoRatio = FALSE;
    autoCountsPerTrace = 0;
    autoScaleSettled = false;
    autoRatioChosen = false;
    bEventColour = FALSE;
    eventColourText.clear();
    titleRight = 0;
    filterRefused = false;
}
