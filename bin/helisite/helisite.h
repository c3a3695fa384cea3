/* helisite: draws the helicorders of many channels a cycle, running the plotter once per
 * channel as a child process, and keeps a static web site of them.
 *
 * The configuration file names the data server, the site folder and the limits, then one
 * line per channel.  A cycle runs every channel (at most `parallel` at once, each under a
 * deadline and a lock of its own), installs the new pictures, keeps the picture of each
 * finished day and writes the pages and index.json.  Every function takes the clock reading
 * it works with as an argument. */
#ifndef HELISITE_H
#define HELISITE_H

#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace helisite {

/* ---- configuration ---- */
/* A data server. */
struct Server {
    std::string host;
    int port = 0;
    std::string Name() const;       /* "HOST port PORT" */
    bool operator==(const Server &) const = default;
};

struct ChannelConfig {
    std::string net, sta, chan, lcode; /* codes as written (validated); net may be empty */
    Server server;                  /* its data server (the site's unless given) */
    std::string title;              /* shown on the pages; empty for none */
    std::string group;              /* heading it is gathered under on the index; empty for none */
    std::string id;                 /* the id given with id=, empty for the one of its codes */
    std::vector<std::string> words; /* name=value display words of this channel */
    int line = 0;                   /* line of the configuration file */
    /* The name of every file of the channel: the id given, else "NET.STA.LOC.CHA" with a
     * network, else (as sites without networks always had) "STA.CHAN.LCODE", or "STA.CHAN"
     * without a location code; codes in upper case. */
    std::string Id() const;
    /* "NET.STA.LOC.CHA" in upper case, empty without a network. */
    std::string SeedId() const;
};

struct Config {
    std::string server = "127.0.0.1";
    int port = 39136;
    std::string site;               /* the site folder (absolute) */
    std::string work;               /* caches, locks, logs, state; never inside the site */
    bool workByDefault = false;     /* work is the default, CONFIGDIR/.NAME.work */
    std::string helicorder;         /* the plotter; default beside helisite */
    std::string font = "/usr/share/fonts/truetype/freefont/FreeSansBold.ttf";
    std::string name = "Helicorders"; /* heading of the pages */
    std::string net;                /* network code of the channels that give none */
    int parallel = 4;               /* plotter runs at once */
    int timeout = 120;              /* seconds a run may take (the plotter's timeout=) */
    int grace = 10;                 /* seconds past the timeout before the run is killed */
    int keep = 15;                  /* days of pictures kept */
    int stale = 900;                /* seconds after which a channel's data is marked old */
    int refresh = 300;              /* seconds between page reloads in the browser */
    int probe = 5;                  /* seconds a data server has to answer the cycle's probe */
    std::vector<std::string> words; /* display words every channel gets */
    int wordsLine = 0;              /* line of the words setting, 0 without one */
    std::vector<ChannelConfig> channels;
};

/* Parses the text of a configuration file; relative paths are taken from baseDir, and the
 * default work folder is baseDir/.NAME.work for a file NAME.conf.  On a fault returns false
 * with *error "line N: what" (or "what") and leaves *out alone. */
bool ParseConfig(const std::string &text, const std::string &baseDir, Config *out,
                 std::string *error, const std::string &configName = "site.conf");
/* True when path (absolute, normal) is folder or lies below it. */
bool InsideFolder(const std::string &path, const std::string &folder);
/* The plotter's words for a channel: its codes, the file words given, its server, the run
 * time-out, ratio=auto unless a ratio is given, then the site's display words and the
 * channel's (the later win). */
std::vector<std::string> PlotterWords(const Config &cfg, const ChannelConfig &ch,
                                      const std::vector<std::string> &fileWords);
/* The value of the last display word of the channel starting with prefix ("tz="), the
 * site's words first; empty when none. */
std::string LastWord(const Config &cfg, const ChannelConfig &ch, const std::string &prefix);
/* The file words of a channel's live run: its pictures and cache in the work folder. */
std::vector<std::string> RunFileWords(const Config &cfg, const ChannelConfig &ch);
/* "thumbscale=F" fitting a picture of the channel's width= and height= (site words, then
 * its own) into the 200 x 120 pixels of an index tile; empty for the standard 1000 x 600,
 * whose thumbnail is that size already. */
std::string ThumbscaleWord(const Config &cfg, const ChannelConfig &ch);
/* Reads and parses the file (at most 1 MB); *error also names the file. */
bool LoadConfig(const std::string &path, Config *out, std::string *error);

/* Latest time a date is shown for (3000-01-01): times from files are range-checked against
 * it before they become a time_t. */
constexpr double kLatestTime = 32503680000.0;

/* ---- state of a channel between cycles (WORK/ID.state) ---- */
struct ChannelState {
    std::string status;       /* "ok", "failed", "unreachable", "unknown-stream", or empty
                               * before the first run */
    std::string message;      /* why the last run failed */
    time_t lastRun = 0;       /* start of the last run */
    time_t lastSuccess = 0;   /* start of the last run that drew a picture */
    double newest = -1;       /* time of the newest sample in the cache, -1 for none */
    double runSeconds = -1;   /* how long the last run took, -1 before the first */
    std::vector<std::string> notes; /* this cycle's remarks for the page (not kept) */
};

ChannelState LoadState(const Config &cfg, const ChannelConfig &ch);
bool SaveState(const Config &cfg, const ChannelConfig &ch, const ChannelState &state);

/* Time of the newest sample of a plotter cache file, -1 when it has none.  Reads only the
 * record headers; stops at the first cut or implausible record. */
double NewestSample(const std::string &cachePath);
/* Seconds of [from, to) that the cache's records hold no samples for, counted from the
 * oldest sample of the cache on (the time before it is not known); -1 when the cache holds
 * nothing before `to`. */
double MissingSeconds(const std::string &cachePath, double from, double to);

/* ---- kept days ---- */
/* t in UTC through a strftime format; empty when t is out of the calendar's range. */
std::string FormatUtc(time_t t, const char *format);
/* "YYYY-MM-DD" of the UTC day holding t. */
std::string DateOf(time_t t);

/* The zone of a channel's pictures: its last tz= word, empty for UTC. */
std::string ChannelZoneName(const Config &cfg, const ChannelConfig &ch);
/* A finished day of a channel, in its zone: its date and the times of its first second
 * and of the next day's. */
struct DayToDraw {
    std::string date;
    time_t start = 0, end = 0;
};
/* The finished days within cfg.keep (days before the day of `now` in the channel's zone)
 * that have no picture in the site yet, newest first, at most `most`. */
std::vector<DayToDraw> DaysToDraw(const Config &cfg, const ChannelConfig &ch, time_t now,
                                  size_t most);
/* Moves a day's pictures into SITE/days/DATE/. */
bool KeepDayPicture(const Config &cfg, const ChannelConfig &ch, const std::string &date,
                    const std::string &picture, const std::string &thumbnail);
/* What a kept day's picture lacks: seconds of its window without samples (-1 when not
 * measured), and whether it holds no sample at all. */
struct DayGap {
    double missing = -1;
    bool noData = false;
};
/* The gaps of each kept day of the channel, from WORK/ID.days. */
std::map<std::string, DayGap> LoadDayGaps(const Config &cfg, const ChannelConfig &ch);
bool SaveDayGap(const Config &cfg, const ChannelConfig &ch, const std::string &date,
                double missing, bool noData = false);
/* The gap of a plotter run from the file its coverage= word wrote; false when the file is
 * missing or not one such file. */
bool ReadCoverage(const std::string &path, DayGap *gap);
/* Removes the day folders older than cfg.keep days before `now`. */
void PruneDays(const Config &cfg, time_t now);
/* Dates kept under SITE/days, oldest first. */
std::vector<std::string> KeptDates(const Config &cfg);

/* ---- the cycle ---- */
enum class Outcome { Drawn, Failed, Busy, Stopped, Unreachable, UnknownStream };

struct ChannelResult {
    Outcome outcome = Outcome::Failed;
    std::string message;
};

struct CycleResult {
    std::vector<ChannelResult> channels; /* in the order of cfg.channels */
    bool siteWritten = false;
    int Failed() const;
    int Count(Outcome outcome) const;
};

/* Seconds on a clock that never jumps. */
double Monotonic();
/* Waits up to ms for a child to end or a stop signal.  The signals are taken with
 * sigtimedwait when the caller blocks them (helisite's main does), else this just sleeps. */
void WaitForEvent(long ms);

/* Connects to each server once (handshake included), all at once, each within `seconds`;
 * returns for each an empty string when it answered, else why not. */
std::vector<std::string> ProbeServers(const std::vector<Server> &servers, int seconds);

/* Asks a running cycle to stop: no new run starts, the running ones are ended, the site is
 * written with what is done.  Safe from a signal handler. */
void RequestStop();
bool StopRequested();
/* Clears a stop request (for a new service or a test). */
void ClearStop();

/* Runs every channel once and writes the site; `now` is the clock reading of the cycle's
 * start, used for the kept days and the age marks.  Messages go to the standard error. */
CycleResult RunCycle(const Config &cfg, time_t now);

/* ---- the plotter's check of words (helicorder check=on) ---- */
struct PlotterCheck {
    bool ran = false;     /* the check ran to its end */
    int status = -1;      /* its exit status */
    std::string output;   /* what it wrote on the standard error (at most 64 KB) */
};
/* Runs the check in folder dir (helisite's own when empty). */
PlotterCheck CheckWords(const Config &cfg, const std::vector<std::string> &words,
                        const std::string &dir = "");
/* The events file of a channel (its last events= word), empty for none. */
std::string EventsFile(const Config &cfg, const ChannelConfig &ch);
/* Checks the events file of channel ch with its words (in the work folder, where the runs
 * read it) and says each of its problems once on the standard error; returns the notes for
 * the pages of the channels that read it. */
std::vector<std::string> CheckEventsFile(const Config &cfg, const ChannelConfig &ch);
/* The lines of output that start with lead, control characters blanked. */
std::vector<std::string> CheckLines(const std::string &output, const std::string &lead);
/* Checks every channel's words with the plotter; each fault goes to the standard error as
 * "helisite: CONFIG: line N: channel ID: what".  True when all are good. */
bool CheckChannels(const Config &cfg, const std::string &configPath);

/* Creates the site and work folders and the font link the plotter reads. */
bool PrepareFolders(const Config &cfg, std::string *error);

/* ---- the site ---- */
/* The cycle a site is written in: its start, and its end once it has ended (0 before). */
struct CycleTimes {
    time_t start = 0;
    time_t end = 0;
};

/* Writes index.html, a page per channel and per kept date, and index.json; `now` is the
 * time of writing. */
bool WriteSite(const Config &cfg, const std::vector<ChannelState> &states, time_t now,
               std::string *error, const CycleTimes &cycle = {});

/* ---- files ---- */
/* Writes the whole content to a temporary file beside path and renames it into place. */
bool WriteFileAtomic(const std::string &path, const std::string &content);
/* Moves src to dst by a rename, or by a copy beside dst and a rename when they lie on
 * different file systems. */
bool InstallFile(const std::string &src, const std::string &dst);
/* Removes the temporary files ("NAME.tmpPID", ".NAME.tmp.PID") of processes that no
 * longer run from a folder. */
void RemoveLeftoverTemporaries(const std::string &folder);
/* Reads a whole regular file of at most `most` bytes, following only the running user's
 * links, opened without blocking; false with errno (EINVAL for what is no regular file or
 * a link of another user, EFBIG when larger) and, with why, a message naming the file. */
bool ReadSmallFile(const std::string &path, size_t most, std::string *text,
                   std::string *why = nullptr);
/* True when the file starts with the PNG signature. */
bool LooksLikePng(const std::string &path);

/* Default place of the plotter: "helicorder" in the folder of the running executable. */
std::string DefaultHelicorderPath();

/* A count with its noun: "1 channel", "2 channels". */
inline std::string Counted(size_t n, const std::string &noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

} // namespace helisite

#endif /* HELISITE_H */
