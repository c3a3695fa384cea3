/* What the picture may show beyond the plain traces, each turned on by its own word: a
 * filter over the whole store, a straight line taken off each hour, line colours, the clip
 * colour and shaded gaps, local time, earthquake marks and a line stating the scale.  Left
 * at their defaults the picture is the plain one.
 *
 * A word with a bad value prints one line naming it on the standard error stream, leaves
 * its setting as it was and sets bBadWord, which makes the command line invalid. */
#ifndef PLOTTER_DISPLAY_H
#define PLOTTER_DISPLAY_H

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "plotter.h"

class pngwriter;

/* ---- filter ---- */
enum class FilterKind { kNone, kHighPass, kLowPass, kBandPass, kAuto };

struct FilterSpec {
    FilterKind kind = FilterKind::kNone;
    REAL64 f1 = 0;   /* corner in Hz; the lower one of a band-pass */
    REAL64 f2 = 0;   /* upper corner of a band-pass */
};

/* One second-order section, y = (b0 + b1 z^-1 + b2 z^-2) / (1 + a1 z^-1 + a2 z^-2) x. */
struct Biquad {
    REAL64 b0, b1, b2, a1, a2;
};

/* A 4th-order Butterworth design by the bilinear transform with prewarped corners (a
 * band-pass has 4 poles on each side, 4 sections).  Empty when a corner is not between 0
 * and half the sample rate, or the band is empty. */
std::vector<Biquad> DesignButterworth(const FilterSpec &spec, REAL64 rate);
/* Corners below this share of the sample rate are refused: the sections' inner values grow
 * as the inverse square of the corner, and below it double precision no longer holds the
 * signal beside a large offset (a high-pass at 1e-8 of the rate draws noise or nothing). */
constexpr REAL64 kMinCornerShare = 1e-6;
/* True when every corner of spec is at least kMinCornerShare of the rate. */
bool CornersBuildWell(const FilterSpec &spec, REAL64 rate);
/* Set by BuildDrawStore when the filter could not be made for some samples (said on the
 * standard error), which are then drawn unfiltered. */
extern bool filterRefused;
/* Gain of the sections at frequency f (Hz), as a factor. */
REAL64 SectionsGain(const std::vector<Biquad> &sections, REAL64 rate, REAL64 f);

/* Parses "hp:F", "lp:F", "bp:F1:F2" or "auto"; false with the reason in why (when given)
 * for anything else, corners that are not positive or out of order included. */
bool ParseFilter(const char *text, FilterSpec *spec, std::string *why = nullptr);
/* The filter `auto` takes for a channel code, by its band code (the first letter). */
FilterSpec AutoFilter(const std::string &chan);
/* "bp 1-5 Hz" and the like; empty for none. */
std::string DescribeFilter(const FilterSpec &spec);

/* Runs the sections over the samples in place, causally, starting from the steady state of
 * the first sample so that an offset does not ring; a sample that is not a finite number
 * becomes NaN (not drawn) and the filter starts again after it. */
void FilterSegment(const std::vector<Biquad> &sections, REAL32 *samples, size_t n);

/* The store as it is drawn: filtered in time order, restarting after every break longer
 * than two sample intervals, and with a straight line taken off each hour when detrend is
 * on.  The store itself (and the cache) keeps the raw counts.  With `rows` (detrend alone,
 * one entry an hour) only the marked hours are detrended, and only the blocks that may
 * reach them copied: the others share the store's samples. */
std::vector<DataBlock> BuildDrawStore(const std::vector<DataBlock> &store, REAL64 begtime,
                                      const std::vector<char> *rows = nullptr);
/* True when the drawn store differs from the raw one. */
bool DrawStoreDiffers();
/* Takes off each hour of the store the straight line fitted to its samples; with `only`
 * (one entry an hour), of the marked hours only, the blocks that cannot reach one of them
 * left alone. */
void DetrendHours(std::vector<DataBlock> &store, REAL64 begtime,
                  const std::vector<char> *only = nullptr);
/* False when no sample of the block can lie in a marked hour (one entry an hour). */
bool DetrendMayReach(const DataBlock &block, REAL64 begtime, const std::vector<char> &rows);
/* For each hour, a key of the blocks whose samples DetrendHours may fit it with (their
 * headers and samples as HashBlock takes them). */
std::vector<UINT64> DetrendKeys(const std::vector<DataBlock> &store, REAL64 begtime);

/* ---- colours ---- */
struct Colour {
    int r = 0, g = 0, b = 0;   /* 0..65535 */
};
bool ParseColour(const char *text, Colour *c);   /* RRGGBB */
bool ParseColourList(const char *text, std::vector<Colour> *list);

/* Shades lightly, in each hour trace, the columns that lie in a break of more than two
 * sample intervals between blocks of the store. */
void ShadeGaps(REAL64 begtime, pngwriter &paint, int xw1, int xw2);
/* For each hour trace, a key of the breaks ShadeGaps shades in it. */
std::vector<UINT64> ShadeKeys(REAL64 begtime);
/* The picture's rows (top row first) ShadeGaps may shade in row `row`: top to bottom. */
void ShadeRows(int row, int &top, int &bottom);

/* The colour of a trace stroke in the row starting at rowStart: the clip colour for a
 * clipped part once colours are on, else the row's line colour, cycled by the hour, or
 * black without colors=. */
Colour StrokeColour(REAL64 rowStart, bool clipped);

/* ---- local time ---- */
/* Selects an IANA zone by name; false when the system knows none such. */
bool SetZone(const char *name);
bool ZoneSet();
struct LocalTime {
    int year, month, day, hour, minute, second;
    std::string abbrev;   /* "CET", "CEST", ... */
};
/* t (seconds since 1970 UTC) in the selected zone, or in UTC when none is. */
LocalTime ToLocal(REAL64 t);
/* "14:00 CET": the label of the hour trace starting at t. */
std::string ZoneHourLabel(REAL64 t);
/* "2026.12.21 CET": the local date at t for the title. */
std::string ZoneDate(REAL64 t);

/* ---- events ---- */
struct Event {
    REAL64 time = 0;        /* origin time, seconds since 1970 UTC */
    REAL32 magnitude = 0;
    bool hasMagnitude = false;
    std::string region;
};
/* Reads the events of an FDSN event text file whose origin lies in [from, to]; a line that
 * cannot be read is skipped with a message naming its number.  False when the file cannot
 * be opened. */
bool LoadEvents(const std::string &path, REAL64 from, REAL64 to, std::vector<Event> *events);
/* "2026-12-21T03:14:15.25" as seconds since 1970 UTC, a trailing Z or a space for the T
 * allowed; false for anything else or a date that does not exist. */
bool ParseIsoTime(const std::string &text, REAL64 *t);
/* Reads one data line; false with the reason when it is not one. */
bool ParseEventLine(const std::string &line, Event *event, std::string *reason);
/* Marks each event (of at least minmag= when it is given) at its time on its hour trace,
 * with "M5.2 REGION" before the mark. */
void DrawEvents(const std::vector<Event> &events, REAL64 begtime, pngwriter &paint, int xw1,
                int xw2);

/* ---- the label line ---- */
/* "7333 counts per trace" and the like. */
std::string ScaleText();
/* The text of the line under the frame.  newest is the time of the newest sample (-1 for
 * none); when it is more than 15 minutes before now, *stale is set to "no data since ..."
 * and left out of the text, else it is emptied. */
std::string LabelText(REAL64 newest, time_t now, std::string *stale);
/* True when the label line goes under the title instead of beside it: in a picture
 * narrower than the standard one, or under a title of its own. */
bool LabelOwnLine();
/* Draws that line right-aligned under the frame right of the title (or on its own line
 * under the title), the stale part in the clip colour.  Beside the title, where it does not
 * fit it takes a second line below; past that (and on its own line) it leaves out, in this
 * order, the time made, the newest sample's time, the time zone and the filter, and then
 * cuts the scale; the warning of a stale picture is never left out. */
void DrawLabel(pngwriter &paint, int xw1, int xw2, int yw1, time_t now);
/* x just right of the title under the frame, set by drawAxes (0 before). */
extern int titleRight;

/* ---- the whole picture ---- */
/* Draws the traces (from the filtered copy when a filter or detrend is on), the events of
 * the window up to endtime and the label line.  With `between` the traces are drawn by
 * DrawInTwoPasses, calling it before the last line. */
void DrawPicture(REAL64 begtime, REAL64 endtime, pngwriter &paint, int xw1, int xw2, int yw1,
                 int yw2, time_t now, const std::function<void()> *between = nullptr);

/* ---- settings of these words ---- */
extern FilterSpec filterSpec;           /* filter= */
extern BOOL bDetrend;                   /* detrend=on */
extern std::vector<Colour> lineColours; /* colors= */
extern Colour clipColour;               /* clipcolor=, red unless set */
extern BOOL bClipColour;                /* clipcolor= given */
extern BOOL bShadeGaps;                 /* gaps=shade */
extern std::string zoneName;            /* tz= */
extern std::string eventsFile;          /* events= */
extern REAL32 minMagnitude;             /* minmag= */
extern BOOL bMinMagnitude;              /* minmag= given */
extern BOOL bLabel;                     /* label=on */
extern BOOL bBadWord;                   /* a word of these had a bad value */

/* The words, each given its value (the text after "name="). */
void SetFilterWord(const char *value);
void SetDetrendWord(const char *value);
void SetColoursWord(const char *value);
void SetClipColourWord(const char *value);
void SetGapsWord(const char *value);
void SetZoneWord(const char *value);
void SetEventsWord(const char *value);
void SetMinMagWord(const char *value);
void SetLabelWord(const char *value);
void ResetDisplaySettings();
/* True when colours (line colours or the clip colour) are on. */
bool ColoursOn();

#endif /* PLOTTER_DISPLAY_H */
