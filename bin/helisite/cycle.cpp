/* The cycle: every channel's plotter run as a child process, at most `parallel` at once.
 *
 * A child per channel keeps the plotter's process-wide state to one run and one channel:
 * a channel that crashes, hangs or fills its memory takes nothing else down, and a stuck run
 * is killed by its process id.  The child gets an argument vector (never a shell), its
 * standard output and error go to WORK/ID.log, and it runs in the work folder, where the
 * font link the plotter reads as ./FreeSansBold.ttf lies.
 *
 * Each channel has a lock file, WORK/ID.lock, locked with flock without waiting: a channel
 * whose lock is held (a run of an earlier cycle still going) is skipped.  The child inherits
 * the lock, so the channel stays locked until the plotter ends even when helisite itself
 * was killed. */
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "child.h"
#include "helisite.h"
#include "safefile.h"

namespace helisite {

namespace fs = std::filesystem;

namespace {

volatile sig_atomic_t g_stop = 0;

constexpr int kLockFdInChild = 3;
constexpr double kStopGraceSeconds = 0.5; /* after SIGTERM on a stop, before SIGKILL */
constexpr long kPollMs = 20;
constexpr double kPageInterval = 3;    /* seconds between writes of the site during a cycle */
constexpr size_t kMostDaysPerCycle = 4; /* day runs of a channel a cycle (the rest come later) */
constexpr int kPlotterCacheNotSaved = 3;
constexpr int kPlotterCacheLocked = 4;
constexpr int kPlotterUnreachable = 5;
constexpr int kPlotterUnknownStream = 6;
constexpr int kPlotterUsage = 255;

/* At most 4 KB of a run's log, from its end or its start. */
std::string ReadLog(const std::string &path, bool fromEnd)
{
    constexpr off_t kMost = 4096;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr)
        return "";
    if (fromEnd) {
        fseeko(f, 0, SEEK_END);
        off_t size = ftello(f);
        fseeko(f, size > kMost ? size - kMost : 0, SEEK_SET);
    }
    std::string text((size_t)kMost, '\0');
    text.resize(fread(&text[0], 1, text.size(), f));
    fclose(f);
    return text;
}

/* The last non-empty line of a text, control characters blanked, for the pages. */
std::string LastLine(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    size_t nl = text.find_last_of('\n');
    std::string line = nl == std::string::npos ? text : text.substr(nl + 1);
    for (char &c : line) {
        if ((unsigned char)c < 0x20 || c == 0x7f)
            c = ' ';
    }
    return line.substr(0, 200);
}

/* What the plotter said about a word it refused: the line before its usage text. */
std::string Complaint(const std::string &logPath)
{
    std::string text = ReadLog(logPath, false);
    size_t usage = text.find("Usage:");
    return usage == std::string::npos ? "" : LastLine(text.substr(0, usage));
}

/* The plotter's line naming a stream the server does not know. */
std::string UnknownStreamLine(const std::string &logPath)
{
    std::string text = ReadLog(logPath, true);
    size_t at = text.find(" unknown to the server");
    if (at == std::string::npos)
        return "";
    size_t from = text.rfind('\n', at);
    from = from == std::string::npos ? 0 : from + 1;
    size_t to = text.find('\n', at);
    std::string line = text.substr(from, to == std::string::npos ? std::string::npos : to - from);
    if (line.rfind("helicorder: ", 0) == 0)
        line.erase(0, 12);
    return LastLine(line);
}

const char *StatusWord(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Drawn: return "ok";
    case Outcome::Unreachable: return "unreachable";
    case Outcome::UnknownStream: return "unknown-stream";
    default: return "failed";
    }
}

struct Job {
    size_t index = 0;
    DayToDraw day;             /* the day a day run draws; no date for the live run */
    pid_t pid = -1;
    int lockFd = -1;
    time_t wallStart = 0;
    double started = 0;
    double stopSignalled = 0;  /* when SIGTERM was sent on a stop, 0 before */
    bool killedForDeadline = false;
};

class Cycle {
public:
    Cycle(const Config &cfg, time_t now) : cfg_(cfg), now_(now), started_(Monotonic())
    {
        result_.channels.resize(cfg.channels.size());
        unreachable_.resize(cfg.channels.size());
        for (const ChannelConfig &ch : cfg.channels)
            states_.push_back(LoadState(cfg, ch));
    }

    CycleResult Run()
    {
        ProbeAll();
        CheckEvents();
        /* The live runs first, then the days of the channels drawn. */
        size_t next = 0;
        while (next < cfg_.channels.size() || !jobs_.empty() || !days_.empty()) {
            while (!StopRequested() && jobs_.size() < (size_t)cfg_.parallel &&
                   next < cfg_.channels.size())
                Start(next++);
            if (StopRequested()) {
                for (; next < cfg_.channels.size(); next++)
                    result_.channels[next] = {Outcome::Stopped, "not run: stopping"};
                DropDays();
            }
            while (!StopRequested() && jobs_.size() < (size_t)cfg_.parallel &&
                   next == cfg_.channels.size() && !days_.empty() && StartDay())
                ;
            Reap();
            EnforceDeadlines();
            if (dirty_ && Monotonic() - lastWrite_ >= kPageInterval)
                WriteSiteNow(false);
            if (!jobs_.empty())
                WaitForEvent(kPollMs);
        }
        PruneDays(cfg_, now_);
        result_.siteWritten = WriteSiteNow(true);
        return result_;
    }

private:
    /* The clock of the cycle: its start as given, moved on by the monotonic clock. */
    time_t Now() const { return now_ + (time_t)(Monotonic() - started_); }

    /* Writes the site with the states as they are; `last` at the cycle's end. */
    bool WriteSiteNow(bool last)
    {
        /* A skipped channel's state belongs to the run that holds its lock. */
        std::vector<ChannelState> shown = states_;
        for (size_t i = 0; i < cfg_.channels.size(); i++) {
            if (result_.channels[i].outcome == Outcome::Busy) {
                shown[i] = LoadState(cfg_, cfg_.channels[i]);
                shown[i].notes = states_[i].notes;
            }
        }
        time_t now = Now();
        std::string error;
        bool ok = WriteSite(cfg_, shown, now, &error, {now_, last ? now : 0});
        if (!ok && (last || !writeFailed_))
            fprintf(stderr, "helisite: %s\n", error.c_str());
        writeFailed_ = !ok;
        lastWrite_ = Monotonic();
        dirty_ = false;
        return ok;
    }

    /* Each distinct server once; the channels of one that does not answer are not run. */
    void ProbeAll()
    {
        if (StopRequested())
            return;
        std::vector<Server> servers;
        for (const ChannelConfig &ch : cfg_.channels) {
            if (std::find(servers.begin(), servers.end(), ch.server) == servers.end())
                servers.push_back(ch.server);
        }
        std::vector<std::string> verdicts = ProbeServers(servers, cfg_.probe);
        for (size_t k = 0; k < servers.size(); k++) {
            if (verdicts[k].empty() || StopRequested())
                continue;
            size_t channels = 0;
            for (size_t i = 0; i < cfg_.channels.size(); i++) {
                if (cfg_.channels[i].server == servers[k]) {
                    unreachable_[i] = verdicts[k];
                    channels++;
                }
            }
            fprintf(stderr, "helisite: server %s unreachable: %s; its %s %s not run\n",
                    servers[k].Name().c_str(), verdicts[k].c_str(),
                    Counted(channels, "channel").c_str(), channels == 1 ? "is" : "are");
        }
    }

    /* Each events file once: its problems said once, and noted on its channels' pages. */
    void CheckEvents()
    {
        std::vector<std::string> files;
        for (const ChannelConfig &ch : cfg_.channels) {
            std::string f = EventsFile(cfg_, ch);
            if (!f.empty() && std::find(files.begin(), files.end(), f) == files.end())
                files.push_back(f);
        }
        for (const std::string &f : files) {
            if (StopRequested())
                return;
            size_t first = 0;
            while (EventsFile(cfg_, cfg_.channels[first]) != f)
                first++;
            std::vector<std::string> notes = CheckEventsFile(cfg_, cfg_.channels[first]);
            for (size_t i = 0; i < cfg_.channels.size(); i++) {
                if (EventsFile(cfg_, cfg_.channels[i]) == f)
                    states_[i].notes = notes;
            }
        }
    }

    /* Channel i of a server that did not answer the probe: marked, not run. */
    void MarkUnreachable(size_t i, int lockFd)
    {
        Job job;
        job.index = i;
        job.lockFd = lockFd;
        job.wallStart = Now();
        job.started = -1;
        Finish(job, Outcome::Unreachable,
               "server " + cfg_.channels[i].server.Name() + " unreachable: " + unreachable_[i] +
                   "; not run",
               false, false);
    }

    std::string Base(size_t i) const { return cfg_.work + "/" + cfg_.channels[i].Id(); }

    void Report(size_t i, Outcome outcome, const std::string &message, bool say = true)
    {
        result_.channels[i] = {outcome, message};
        if (say && !message.empty())
            fprintf(stderr, "helisite: %s: %s\n", cfg_.channels[i].Id().c_str(), message.c_str());
    }

    /* The lock of channel i, at a descriptor above the standard ones so that it can be
     * handed to the child as descriptor 3; -1 when another run holds it. */
    int TakeLock(size_t i, std::string *why)
    {
        std::string path = Base(i) + ".lock";
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            *why = "cannot open the lock " + path + ": " + strerror(errno);
            return -1;
        }
        int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        close(fd);
        if (high < 0) {
            *why = std::string("cannot keep the lock: ") + strerror(errno);
            return -1;
        }
        if (flock(high, LOCK_EX | LOCK_NB) != 0) {
            *why = errno == EWOULDBLOCK ? "" : std::string("cannot lock: ") + strerror(errno);
            close(high);
            return -1;
        }
        return high;
    }

    std::vector<std::string> Arguments(size_t i) const
    {
        std::vector<std::string> args = {cfg_.helicorder};
        std::vector<std::string> words =
            PlotterWords(cfg_, cfg_.channels[i], RunFileWords(cfg_, cfg_.channels[i]));
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }

    void Start(size_t i)
    {
        std::string why;
        int lockFd = TakeLock(i, &why);
        if (lockFd < 0) {
            if (why.empty()) {
                Report(i, Outcome::Busy, "previous run still going, skipped");
                return;
            }
            Report(i, Outcome::Failed, why);
            states_[i].status = "failed";
            states_[i].message = why;
            states_[i].lastRun = Now();
            states_[i].runSeconds = -1;
            SaveState(cfg_, cfg_.channels[i], states_[i]);
            dirty_ = true;
            return;
        }
        if (!unreachable_[i].empty())
            return MarkUnreachable(i, lockFd);
        unlink((Base(i) + ".new.png").c_str());
        unlink((Base(i) + ".new-thumb.png").c_str());

        Job job;
        job.index = i;
        job.lockFd = lockFd;
        Launch(job, Arguments(i), Base(i) + ".log");
    }

    /* On a stop: the waiting day runs are dropped, the locks they held released. */
    void DropDays()
    {
        while (!days_.empty()) {
            DayRun d = days_.back();
            days_.pop_back();
            ReleaseLock(d.index, d.lockFd);
        }
    }

    /* Starts the next day run whose channel is free; false when every waiting day's channel
     * is busy with a run of this cycle. */
    bool StartDay()
    {
        for (auto it = days_.begin(); it != days_.end(); ++it) {
            size_t i = it->index;
            if (std::any_of(jobs_.begin(), jobs_.end(), [&](const Job &j) { return j.index == i; }))
                continue;
            Job job;
            job.index = i;
            job.day = it->day;
            job.lockFd = it->lockFd;
            days_.erase(it);
            unlink((Base(i) + ".day.png").c_str());
            unlink((Base(i) + ".day-thumb.png").c_str());
            unlink((Base(i) + ".day.coverage").c_str());
            std::vector<std::string> args = {cfg_.helicorder};
            std::vector<std::string> words = PlotterWords(
                cfg_, cfg_.channels[i],
                {"file=" + Base(i) + ".day.png", "thumbnail=" + Base(i) + ".day-thumb.png",
                 "cache=" + Base(i) + ".cache", "coverage=" + Base(i) + ".day.coverage"});
            args.insert(args.end(), words.begin(), words.end());
            /* A day picture shows its 24 hours whatever shape the channel's live one has. */
            const ChannelConfig &ch = cfg_.channels[i];
            if (!LastWord(cfg_, ch, "hours=").empty() || !LastWord(cfg_, ch, "minutes=").empty())
                args.insert(args.end(), {"hours=24", "minutes=60"});
            args.push_back("end=" + FormatUtc(job.day.end, "%Y-%m-%dT%H:%M:%SZ"));
            Launch(job, args, Base(i) + ".day.log");
            return true;
        }
        return false;
    }

    /* Starts a plotter run for the job, its output into log, its lock handed down. */
    void Launch(Job &job, const std::vector<std::string> &args, const std::string &log)
    {
        job.wallStart = Now();
        job.started = Monotonic();

        Spawn spawn;
        spawn.CleanSignals();
        posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, log.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
        posix_spawn_file_actions_adddup2(spawn.actions(), STDOUT_FILENO, STDERR_FILENO);
        posix_spawn_file_actions_adddup2(spawn.actions(), job.lockFd, kLockFdInChild);
        posix_spawn_file_actions_addchdir_np(spawn.actions(), cfg_.work.c_str());
        job.pid = spawn.Run(args);
        if (job.pid < 0) {
            std::string message = "cannot start " + cfg_.helicorder + ": " + strerror(errno);
            if (!job.day.date.empty())
                return FinishDay(job, message);
            Finish(job, Outcome::Failed, message);
            return;
        }
        jobs_.push_back(job);
    }

    void Reap()
    {
        for (size_t k = 0; k < jobs_.size();) {
            int status = 0;
            pid_t r = waitpid(jobs_[k].pid, &status, WNOHANG);
            if (r == 0) {
                k++;
                continue;
            }
            Job job = jobs_[k];
            jobs_.erase(jobs_.begin() + (long)k);
            if (!job.day.date.empty())
                JudgeDay(job, r < 0 ? -1 : status);
            else if (r < 0)
                Finish(job, Outcome::Failed, std::string("lost the run: ") + strerror(errno));
            else
                Judge(job, status);
        }
    }

    /* What a run's end means for its channel.  The plotter's statuses: 0 pictures (and
     * cache) written, 3 pictures written but not the cache, 4 its cache locked by another
     * run, 255 words it does not take; others are failures. */
    void Judge(const Job &job, int status)
    {
        size_t i = job.index;
        bool pictures = LooksLikePng(Base(i) + ".new.png") && LooksLikePng(Base(i) + ".new-thumb.png");
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::string last = LastLine(ReadLog(Base(i) + ".log", true));
        auto withLog = [&](std::string message) {
            return last.empty() ? message : message + ": " + last;
        };
        if (code == 0 && pictures)
            return Finish(job, Outcome::Drawn, "", true);
        if (job.killedForDeadline)
            return Finish(job, Outcome::Failed,
                          "no picture within the deadline (" + std::to_string(cfg_.timeout) +
                              " s + " + std::to_string(cfg_.grace) + " s), the run was killed");
        if (StopRequested())
            return Finish(job, Outcome::Stopped, "", false);
        if (code == kPlotterCacheNotSaved && pictures)
            return Finish(job, Outcome::Failed,
                          withLog("the picture was drawn but the cache could not be saved"), true);
        if (code == kPlotterUnreachable)
            return Finish(job, Outcome::Unreachable,
                          withLog("server " + cfg_.channels[i].server.Name() +
                                  " unreachable: the run made no connection to it"),
                          pictures);
        if (code == kPlotterUnknownStream) {
            std::string said = UnknownStreamLine(Base(i) + ".log");
            return Finish(job, Outcome::UnknownStream,
                          said.empty() ? withLog("stream unknown to the server") : said, pictures);
        }
        if (code == kPlotterCacheLocked)
            return Finish(job, Outcome::Busy, "its cache is locked by another run, skipped", false);
        if (code == kPlotterUsage) {
            std::string why = Complaint(Base(i) + ".log");
            return Finish(job, Outcome::Failed,
                          "the plotter refused its words (exit status 255): " +
                              (why.empty() ? "is a display word of this channel one it does not know?"
                                           : why));
        }
        if (WIFSIGNALED(status))
            return Finish(job, Outcome::Failed,
                          withLog("the plotter was ended by signal " + std::to_string(WTERMSIG(status))));
        if (code != 0)
            return Finish(job, Outcome::Failed,
                          withLog("the plotter ended with exit status " + std::to_string(code)));
        Finish(job, Outcome::Failed, withLog("the plotter wrote no picture"));
    }

    /* A day run: its pictures go to the kept days with the measure of the day's gaps.  A run
     * that reached no server is drawn again by a later cycle. */
    void JudgeDay(const Job &job, int status)
    {
        size_t i = job.index;
        const ChannelConfig &ch = cfg_.channels[i];
        std::string pic = Base(i) + ".day.png", thumb = Base(i) + ".day-thumb.png";
        int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::string last = LastLine(ReadLog(Base(i) + ".day.log", true));
        if (StopRequested() && code != 0)
            return FinishDay(job, "");
        if ((code == 0 || code == kPlotterUnknownStream) && LooksLikePng(pic) && LooksLikePng(thumb)) {
            DayGap gap;
            if (!ReadCoverage(Base(i) + ".day.coverage", &gap))
                gap.missing = MissingSeconds(Base(i) + ".cache", (double)job.day.start,
                                             (double)job.day.end);
            if (!KeepDayPicture(cfg_, ch, job.day.date, pic, thumb))
                return FinishDay(job, "cannot keep the picture of " + job.day.date + ": " +
                                          strerror(errno));
            if (!SaveDayGap(cfg_, ch, job.day.date, gap.missing, gap.noData))
                fprintf(stderr, "helisite: %s: cannot save the gaps of %s in %s: %s\n",
                        ch.Id().c_str(), job.day.date.c_str(), cfg_.work.c_str(), strerror(errno));
            dirty_ = true;
            return FinishDay(job, "");
        }
        std::string why = job.killedForDeadline ? "the run was killed at its deadline"
                          : code < 0 ? "the run ended abnormally"
                                     : "the plotter ended with exit status " + std::to_string(code);
        FinishDay(job, "the picture of " + job.day.date + " was not drawn: " + why +
                           (last.empty() ? "" : ": " + last));
    }

    void FinishDay(const Job &job, const std::string &message)
    {
        if (!message.empty())
            fprintf(stderr, "helisite: %s: %s\n", cfg_.channels[job.index].Id().c_str(),
                    message.c_str());
        ReleaseLock(job.index, job.lockFd);
    }

    /* A channel keeps its lock from its run through its day runs: taking it again between
     * them could fail while a child just started still holds a copy. */
    void ReleaseLock(size_t i, int lockFd)
    {
        bool inUse = std::any_of(days_.begin(), days_.end(), [&](const DayRun &d) { return d.index == i; }) ||
                     std::any_of(jobs_.begin(), jobs_.end(), [&](const Job &j) { return j.index == i; });
        if (!inUse)
            close(lockFd);
    }

    /* Records the run's end; with `pictures` the new pictures go into the site first. */
    void Finish(const Job &job, Outcome outcome, std::string message, bool pictures = false,
                bool say = true)
    {
        size_t i = job.index;
        const ChannelConfig &ch = cfg_.channels[i];
        ChannelState &st = states_[i];
        bool record = outcome != Outcome::Stopped && outcome != Outcome::Busy;
        if (pictures) {
            fs::path img = fs::path(cfg_.site) / "img";
            if (InstallFile(Base(i) + ".new.png", (img / (ch.Id() + ".png")).string()) &&
                InstallFile(Base(i) + ".new-thumb.png", (img / (ch.Id() + "-thumb.png")).string())) {
                st.lastSuccess = job.wallStart;
            } else {
                outcome = Outcome::Failed;
                message = "cannot place the picture in " + img.string() + ": " + strerror(errno);
            }
        }
        if (record) {
            st.lastRun = job.wallStart;
            st.status = StatusWord(outcome);
            st.message = message;
            st.newest = NewestSample(Base(i) + ".cache");
            st.runSeconds = job.started < 0 ? -1 : Monotonic() - job.started;
            dirty_ = true;
        }
        Report(i, outcome, message, say);
        if (outcome == Outcome::Drawn) {
            for (const DayToDraw &day : DaysToDraw(cfg_, ch, now_, kMostDaysPerCycle))
                days_.push_back({i, day, job.lockFd});
        }
        if (record && !SaveState(cfg_, ch, st))
            fprintf(stderr, "helisite: %s: cannot save its state in %s: %s\n", ch.Id().c_str(),
                    cfg_.work.c_str(), strerror(errno));
        ReleaseLock(i, job.lockFd);
    }

    /* A run past its deadline and grace is killed; on a stop every run is asked to end and
     * killed when it does not. */
    void EnforceDeadlines()
    {
        double now = Monotonic();
        for (Job &job : jobs_) {
            if (!job.killedForDeadline && now - job.started >= cfg_.timeout + cfg_.grace) {
                kill(job.pid, SIGKILL);
                job.killedForDeadline = true;
            }
            if (StopRequested() && job.stopSignalled == 0) {
                kill(job.pid, SIGTERM);
                job.stopSignalled = now;
            } else if (job.stopSignalled > 0 && now - job.stopSignalled >= kStopGraceSeconds) {
                kill(job.pid, SIGKILL);
            }
        }
    }

    const Config &cfg_;
    time_t now_;
    double started_;
    std::vector<ChannelState> states_;
    std::vector<std::string> unreachable_;   /* why channel i's server failed the probe */
    std::vector<Job> jobs_;
    struct DayRun {
        size_t index;   /* the channel */
        DayToDraw day;
        int lockFd;     /* the channel's lock, held since its run */
    };
    std::vector<DayRun> days_;   /* day runs waiting */
    CycleResult result_;
    bool dirty_ = false;        /* a state changed since the site was last written */
    double lastWrite_ = 0;
    bool writeFailed_ = false;
};

} // namespace

double Monotonic()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void WaitForEvent(long ms)
{
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    if (sigismember(&blocked, SIGCHLD)) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGCHLD);
        sigaddset(&set, SIGTERM);
        sigaddset(&set, SIGINT);
        int sig = sigtimedwait(&set, nullptr, &ts);
        if (sig == SIGTERM || sig == SIGINT)
            RequestStop();
    } else {
        nanosleep(&ts, nullptr);
    }
}

void RequestStop() { g_stop = 1; }
bool StopRequested() { return g_stop != 0; }
void ClearStop() { g_stop = 0; }

int CycleResult::Count(Outcome outcome) const
{
    int n = 0;
    for (const ChannelResult &c : channels)
        n += c.outcome == outcome;
    return n;
}

int CycleResult::Failed() const { return Count(Outcome::Failed); }

namespace {

/* The work folder sites had inside them before: moved out to the default folder once. */
void MoveOldWorkFolder(const Config &cfg)
{
    std::error_code ec;
    fs::path old = fs::path(cfg.site) / ".work";
    if (!cfg.workByDefault || !fs::is_directory(fs::symlink_status(old, ec)))
        return;
    if (!fs::exists(cfg.work, ec) && rename(old.c_str(), cfg.work.c_str()) == 0) {
        fprintf(stderr, "helisite: the work folder %s moved out of the site to %s\n", old.c_str(),
                cfg.work.c_str());
        return;
    }
    fprintf(stderr,
            "helisite: %s, the work folder of an earlier helisite, is still in the site, where a "
            "web server serves its caches and logs: remove it (the work folder is now %s)\n",
            old.c_str(), cfg.work.c_str());
}

} // namespace

bool PrepareFolders(const Config &cfg, std::string *error)
{
    std::error_code ec;
    MoveOldWorkFolder(cfg);
    for (const fs::path &dir : {fs::path(cfg.site), fs::path(cfg.site) / "img",
                                fs::path(cfg.site) / "days", fs::path(cfg.work)}) {
        /* A folder that is another user's link is not written through. */
        std::string real, why;
        if (!ResolveFolder(dir.string(), real, why)) {
            *error = "refused: " + why;
            return false;
        }
        fs::create_directories(dir, ec);
        if (ec) {
            *error = "cannot create " + dir.string() + ": " + ec.message();
            return false;
        }
    }
    /* Through links too, the work folder lies outside the site. */
    fs::path realSite = fs::canonical(cfg.site, ec), realWork = fs::canonical(cfg.work, ec);
    if (!ec && InsideFolder(realWork.string(), realSite.string())) {
        *error = "the work folder " + cfg.work + " lies in the site " + cfg.site + " (as " +
                 realWork.string() + "): name a folder outside it";
        return false;
    }
    for (const fs::path &dir : {fs::path(cfg.site), fs::path(cfg.site) / "img", fs::path(cfg.work)})
        RemoveLeftoverTemporaries(dir.string());
    /* The plotter reads ./FreeSansBold.ttf; it runs in the work folder. */
    fs::path link = fs::path(cfg.work) / "FreeSansBold.ttf";
    if (fs::read_symlink(link, ec) != fs::path(cfg.font)) {
        fs::remove(link, ec);
        fs::create_symlink(cfg.font, link, ec);
        if (ec) {
            *error = "cannot link the font in " + cfg.work + ": " + ec.message();
            return false;
        }
    }
    if (!fs::exists(cfg.font))
        fprintf(stderr, "helisite: the font %s is missing; pictures are drawn without text\n",
                cfg.font.c_str());
    return true;
}

CycleResult RunCycle(const Config &cfg, time_t now)
{
    std::string error;
    if (!PrepareFolders(cfg, &error)) {
        fprintf(stderr, "helisite: %s\n", error.c_str());
        CycleResult result;
        result.channels.assign(cfg.channels.size(), {Outcome::Failed, error});
        return result;
    }
    return Cycle(cfg, now).Run();
}

} // namespace helisite
