/* The helicorder plotter: settings, the sample store and its cache file, the frame and the
 * traces of the picture (24 hour lines by default), and the fetch of new samples from the
 * data server.
 *
 * The plotter is a set of free functions over process-wide settings.  The settings start
 * at their defaults (ResetSettings restores them), ParseCmd overwrites some of them from
 * the command line, and drawAxes fills nTimeRuller and xMid once per run. */
#ifndef PLOTTER_H
#define PLOTTER_H

#include <cstddef>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "stdtypes.h"

class pngwriter;

/* ---- settings ---- */
extern std::string qserver;        /* data server host or address, "127.0.0.1" if none given */
extern INT32 port;                 /* data server TCP port */
extern std::string qsta;           /* station, as typed */
extern std::string qchan;          /* channel, as typed */
extern std::string qlcode;         /* location code, as typed */
extern std::string qFileName;      /* picture to write */
extern std::string sThumbnail;     /* thumbnail to write; empty for none */
extern std::string cacheFileName;  /* cache file; empty for none */
extern REAL32 ratio;               /* pixels per count */
extern REAL32 calib;               /* calibration value, used when > 0 */
extern REAL32 calper;              /* calibration period, used when > 0 */
extern INT32 cliplevel;            /* clip level in trace spacings */
extern BOOL bVerbose;              /* print requests and packet headers */
extern INT32 nTraceSize;           /* pixels between two hour traces */
extern INT32 nTimeRuller;          /* right end of the hour ticks, set by drawAxes */
extern char face_path[];           /* TrueType font of every text, "" when there is none */
extern std::vector<INT32> xMid;    /* centre line of each trace, set by drawAxes */
extern REAL64 runTimeout;          /* seconds a whole run may take; 0 for no bound */
extern UINT64 runDeadline;         /* utilMonotonicMsec time the run must end by; 0 for none */

constexpr REAL64 kDefaultRunTimeout = 120.0;
/* Samples later than the run's clock by more than this many seconds are not believed. */
constexpr REAL64 kClockSlack = 5.0;

/* Exit statuses of a run. */
constexpr int kExitDone = 0;        /* the pictures were written (and the cache, if named) */
constexpr int kExitUsage = -1;      /* invalid command line (255 in the shell) */
constexpr int kExitRequest = 1;     /* the data request could not be built */
constexpr int kExitPicture = 2;     /* the picture or the thumbnail could not be written */
constexpr int kExitCache = 3;       /* the pictures were written, the cache could not be */
constexpr int kExitBusy = 4;        /* another run holds the cache; nothing was done */
constexpr int kExitUnreachable = 5; /* no session with the server was made in the whole run */
constexpr int kExitUnknownStream = 6; /* the server knows no stream of the name asked for */
constexpr int kExitNoFont = 7;      /* the pictures were written without text: no font */

constexpr INT32 nMaxX = 1000;
constexpr INT32 nMaxY = 600;
constexpr REAL64 pi = 3.141592653589793;

/* ---- the picture's shape ---- */
/* Size, window and line span of the picture, as width=, height=, hours=, minutes=,
 * thumbscale= and title= set them; the defaults draw 24 lines of an hour in 1000 x 600. */
struct PictureShape {
    INT32 width = nMaxX;
    INT32 height = nMaxY;
    INT32 hours = 24;          /* the window ends with the current unfinished line */
    INT32 minutes = 60;        /* what one line spans */
    REAL64 thumbscale = 0.2;   /* thumbnail size, as a factor of the picture's */
    bool hasTitle = false;     /* title given: drawn in place of the station line */
    std::string title;

    int Rows() const { return hours * 60 / minutes; }
    REAL64 RowSeconds() const { return 60.0 * minutes; }
    REAL64 WindowSeconds() const { return 3600.0 * hours; }
    /* Hours and minutes as they were before these words: the cache tags nothing else. */
    bool StandardWindow() const { return hours == 24 && minutes == 60; }
};
extern PictureShape shape;

/* Bounds of the shape words. */
constexpr INT32 kMinSide = 300, kMaxSide = 8000;
constexpr INT32 kMaxHours = 72;
constexpr REAL64 kMinThumbscale = 0.05;
/* The frame leaves this much above it (minute labels) and below it (the title line). */
constexpr INT32 kTopMargin = 22, kBottomMargin = 28;
/* Fewest pixels between two traces. */
constexpr INT32 kMinTraceSize = 3;

/* The line spans minutes= takes. */
bool AllowedMinutes(int minutes);
/* Pixels left under the frame: kBottomMargin, and a line more for the label when it has
 * its own line. */
int BottomMargin();
/* Pixels between two traces in a picture `height` tall holding `rows` lines: the frame,
 * between the margins, is rows + 1 spacings tall (a spacing above the first line and one
 * below the last). */
int TraceSpacing(int height, int rows);
/* Start of the window of `rows` lines of `rowSeconds` whose last line holds t (seconds
 * since 1970): lines start on whole multiples of rowSeconds since midnight UTC. */
REAL64 WindowStartAt(REAL64 t, int rows, REAL64 rowSeconds);
/* The same for a window that ends at t: when t falls on a line boundary the last line is
 * the one ending there. */
REAL64 WindowStartEndingAt(REAL64 t, int rows, REAL64 rowSeconds);
/* The shape's window as a cache record carries it: hours | minutes << 8, and 0 for the
 * standard 24 lines of 60 minutes. */
UINT32 ShapeTag(const PictureShape &s);
/* The hours and minutes of a tag; false (leaving them) when it names no window. */
bool ShapeOfTag(UINT32 tag, int *hours, int *minutes);
/* Sets nTraceSize and sizes xMid for the shape. */
void ApplyShape();
/* The words, each given its value; a bad value is said on the standard error and sets
 * bBadWord. */
void SetWidthWord(const char *value);
void SetHeightWord(const char *value);
void SetHoursWord(const char *value);
void SetMinutesWord(const char *value);
void SetThumbscaleWord(const char *value);
void SetTitleWord(const char *value);
/* The checks of the words together (lines whole, room for them); false with a message. */
bool CheckShape();
void ResetShape();

/* Puts every setting back to its default and empties the sample store. */
void ResetSettings();

/* ---- sample store ---- */
/* The samples of one block: a run of floats the block shares with their owner, which is
 * either the block's own buffer or the buffer of a whole cache file, so loading a file
 * costs no allocation per block.  Copies of a block share its samples. */
class SampleView {
public:
    SampleView() = default;
    /* n samples of value 0 in a buffer of their own. */
    explicit SampleView(size_t n);
    /* n samples at data, kept alive by owner. */
    SampleView(std::shared_ptr<const void> owner, REAL32 *data, size_t n)
        : owner_(std::move(owner)), data_(data), size_(n)
    {
    }
    /* Takes the samples over. */
    SampleView(std::vector<REAL32> &&samples);
    SampleView &operator=(std::vector<REAL32> &&samples);

    REAL32 *data() { return data_; }
    const REAL32 *data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    REAL32 &operator[](size_t i) { return data_[i]; }
    const REAL32 &operator[](size_t i) const { return data_[i]; }
    REAL32 *begin() { return data_; }
    REAL32 *end() { return data_ + size_; }
    const REAL32 *begin() const { return data_; }
    const REAL32 *end() const { return data_ + size_; }
    /* Keeps the first n samples only (n not above size()). */
    void Shorten(size_t n) { size_ = n < size_ ? n : size_; }
    /* Drops the first n samples (n not above size()). */
    void DropFront(size_t n);

    friend bool operator==(const SampleView &a, const std::vector<REAL32> &b);

private:
    std::shared_ptr<const void> owner_;
    REAL32 *data_ = nullptr;
    size_t size_ = 0;
};

/* The members are ordered for the fewest bytes: a day at a high rate is tens of thousands
 * of blocks. */
struct DataBlock {
    REAL32 sint = 0;             /* sample interval, seconds */
    INT32 ncounts = 0;           /* number of samples */
    REAL64 tbeg = 0;             /* time of the first sample, seconds since 1970 UTC */
    SampleView fData;            /* ncounts samples in counts, oldest first */
    UINT32 window = 0;           /* window of the run that fetched it: ShapeTag() */
};

/* The store, in order of arrival: cached blocks first, then this run's packets. */
extern std::vector<DataBlock> DataArray;

/* A block of n zero samples. */
DataBlock MakeDataBlock(REAL32 sint, REAL64 tbeg, INT32 n);
/* Time just after the last sample: tbeg + ncounts * sint, the product in 32-bit float. */
REAL64 BlockEndTime(const DataBlock &block);
/* The samples of a block that hold data: ncounts, but never more than its buffer. */
size_t UsableSamples(const DataBlock &block);

/* One cache record header, followed in the file by ncounts 32-bit floats.  Host byte order,
 * exactly the in-memory layout. */
struct DATAHEAD {
    char sta[8];
    char chan[5];
    char lcode[5];
    char pad1[2];
    REAL32 sint;
    REAL64 tbeg;
    INT32 ncounts;
    UINT32 window;   /* the block's window (ShapeTag); 0, as older files hold, for 24 x 60 min */
};
static_assert(sizeof(DATAHEAD) == 40, "cache record header must be 40 bytes");
static_assert(offsetof(DATAHEAD, sint) == 20 && offsetof(DATAHEAD, tbeg) == 24 &&
                  offsetof(DATAHEAD, ncounts) == 32,
              "cache record header layout");

/* Result of opening the cache file. */
enum CacheOpen {
    kCacheOpen,   /* open and locked for this run */
    kCacheNone,   /* none named, refused (said so) or not to be opened: nothing loaded */
    kCacheBusy,   /* another run holds its lock */
};
/* Opens the cache file named by cacheFileName (creating it when missing) and takes its
 * lock, held until SaveCache or CloseCache.  A symbolic link of another user, or a file
 * that is no regular file, is refused with a message on the standard error. */
CacheOpen OpenCache();
/* The cache file this run holds open for writing and locked, its links followed; empty
 * when there is none. */
std::string LockedCachePath();
/* Closes the cache file and drops its lock, without saving. */
void CloseCache();
/* Appends the blocks of the cache file to the store (opening it first when OpenCache did
 * not); silent when there is none.  Stops at the first short or damaged record, or one for
 * another station or channel; leaves out records whose sample interval no server packet
 * could have. */
void LoadCache();
/* The check value of each block's samples (one entry a block, 0 where there is none) that
 * the run has without reading them through: those of the cache's records as its index gives
 * them (worked out once when the index did not), and those of the blocks the run saved. */
std::vector<UINT64> StoreChecks(const std::vector<DataBlock> &store);
/* Lets go of the check values and the samples they hold. */
void ForgetSampleChecks();
/* LoadCache maps a large cache's pages ahead of reading it (true, the default); a run that
 * reads only a few of its samples sets it false. */
extern bool cachePrefault;
/* Threads a run starts beside its own to map a large cache, to work out the rows' means and
 * the check values of many samples: a few, at most half the processors. 0 starts none, and
 * the run does the same work alone (the fuzz targets, which run thousands of short draws a
 * second, set it so). */
extern unsigned helperThreads;
/* Drops every block that ends before t. */
void RemoveOldData(REAL64 t);
/* The earliest start of the windows the blocks of the store were fetched for, with the
 * clock at now, and begtime when that is earlier: what the cache keeps, so that runs of
 * other shapes sharing it keep what they need. */
REAL64 KeptFrom(REAL64 begtime, time_t now);
/* Drops every sample later than t (a clock in the future cannot have given it). */
void RemoveFutureData(REAL64 t);
/* End time of the last block of the store, -1.0 when it is empty. */
REAL64 GetLastCountTime();
/* Writes the store to the cache file: the blocks after those loaded are appended when the
 * loaded ones are all still there as they were, else the whole store replaces the file
 * (written beside it and renamed).  Prints "\n write open error" when no cache is named or
 * the file may not be written or created.  Closes the file.  False when a named cache could
 * not be written. */
bool SaveCache();

/* ---- command line and run ---- */
/* Applies the name=value words; false on an unknown word or when sta=, chan= or file= is
 * missing. */
bool ParseCmd(int argc, char **argv);
void Usage(const char *argv0);
/* "+sta.chan.lcode" in lower case. */
std::string BuildStreamSpec();
/* Plot window for the clock reading ltime: begtime is the start of the line that began
 * rows - 1 lines before the current one (the hour 23 hours before with the default shape),
 * endtime is ltime. */
void ComputeWindow(time_t ltime, REAL64 *begtime, REAL64 *endtime);
/* One whole run with the clock reading ltime; returns the exit status (kExitDone and its
 * kin). */
int RunHelicorder(int argc, char **argv, time_t ltime);

/* ---- font ---- */
constexpr size_t kFacePathSize = 4096;
extern const char kLocalFace[];    /* "./FreeSansBold.ttf", the font looked for first */
/* Chooses the font of every text: face_path becomes ./FreeSansBold.ttf when that is a font,
 * else the FreeSans Bold face installed with the system (as fontconfig knows it).  When there
 * is neither, says so in one line on the standard error, empties face_path and returns
 * false: texts are then left out and measure 0. */
bool FindFace();
/* Width in pixels of text in the font at size; 0 without a font. */
int FaceTextWidth(pngwriter &paint, int size, const std::string &text);
/* Draws text in the font at size, its baseline starting at (x, y); nothing without a font. */
void FaceText(pngwriter &paint, int size, int x, int y, const std::string &text, int r, int g,
              int b);

/* ---- frame and traces ---- */
/* Draws frame, hour labels and ticks, ten-minute lines and title; returns the frame bounds
 * and fills nTimeRuller and xMid. */
void drawAxes(REAL64 begtime, pngwriter &paint, int &xw1, int &xw2, int &yw1, int &yw2,
              int maxY);
/* The text cut to what fits in `room` pixels at the font size, ending in "..." when cut. */
std::string FitText(pngwriter &paint, int size, std::string text, int room);
/* Draws the store as the shape's traces inside the frame. */
void draw(REAL64 begtime, pngwriter &paint, int xw1, int xw2, int yw1, int yw2, int maxY);
/* The lines a pass of the traces draws (of those linesToDraw names). */
enum class TracePass { kAll, kAllButLast, kLast };
/* The traces as draw draws them, in two passes over the store: every line but the last,
 * then `between` is called, then the last line.  With every stroke of one colour the
 * pixels are those of draw: a stroke covers what is under it whichever comes first. */
void DrawInTwoPasses(REAL64 begtime, pngwriter &paint, int xw1, int xw2,
                     const std::function<void()> &between);
/* Row 0..rows-1 whose span holds t, or -1. */
int findNwindow(REAL64 begtime, REAL64 t);
/* Mean of the converted samples of the line starting at begtime; 0 when it has none. */
REAL32 findAverage(REAL64 begtime);
/* A sample in counts converted to velocity when calib and calper are both set. */
REAL32 GetVelocity(REAL32 count);

/* ---- row means kept between runs ---- */
/* The mean of a row under a key that covers what it is worked out from: the run's words,
 * the row's start and length, and the blocks of the store up to the last one that starts
 * before the row's end (their headers and first, middle and last samples). */
struct KeptMean {
    UINT64 key;
    REAL32 mean;
};
/* Set by the run: a hash of its words, 0 to keep no means. */
extern UINT64 meanWords;
/* The means the previous run left, looked up by draw. */
extern std::vector<KeptMean> keptMeans;
/* The means draw worked out or took, for the next run. */
extern std::vector<KeptMean> drawnMeans;
/* The lines draw draws: those whose entry is not 0, one a line; all when empty.  The
 * means of the others are taken from keptMeans where there, else left out. */
extern std::vector<char> linesToDraw;
/* The key of each line's mean (as KeptMean says) for the store as it is; all 0 when
 * meanWords is. */
std::vector<UINT64> LineKeys(REAL64 begtime);
/* LineKeys of the store as draw finds it, when the run has them (draw works them out
 * otherwise). */
extern std::vector<UINT64> lineKeys;
/* A hash of the words of a command line, argv[1] on, but those that name the server, the
 * files and the time-out. */
UINT64 HashWords(int argc, char **argv);
/* The value v mixed into the hash h, as the line keys are made. */
UINT64 HashMix(UINT64 h, UINT64 v);
/* The block mixed into h: its header and the check value of its samples (StoreChecks), or
 * its first, middle and last samples where check is 0. */
UINT64 HashBlock(UINT64 h, const DataBlock &b, UINT64 check);

/* ---- fetch from the data server ---- */
/* What a fetch found out about the server. */
struct FetchResult {
    bool reached = false;         /* a session with the server was made */
    bool unknownStream = false;   /* the server expanded the request to no stream */
};
/* Appends to the store every sample of StreamSpec from begtime to endtime that the server
 * at host `server` (port setting) delivers; reports its own failures. */
FetchResult data(const char *server, REAL64 begtime, REAL64 endtime, const char *StreamSpec);

#endif /* PLOTTER_H */
