/* The plotter's own check of words: `helicorder check=on WORDS` checks every word, connects
 * to nothing and writes nothing.  helisite --check runs it for every channel, and each cycle
 * runs it once per events file to learn that file's problems. */
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "helisite.h"
#include "child.h"

namespace helisite {

namespace {

constexpr double kCheckSeconds = 10;   /* a check run connects to nothing: it is quick */
constexpr size_t kMostOutput = 64 * 1024;

/* Reads what the child writes to fd until it closes it, the bound passes or a stop. */
std::string Drain(int fd, double until)
{
    std::string text;
    char buf[4096];
    while (!StopRequested()) {
        WaitForEvent(0);   /* takes a stop signal */
        double left = until - Monotonic();
        if (left <= 0)
            break;
        struct pollfd p = {fd, POLLIN, 0};
        int n = poll(&p, 1, left > 0.2 ? 200 : (int)(left * 1000) + 1);
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (text.size() < kMostOutput)
            text.append(buf, (size_t)got);
    }
    return text;
}

} // namespace

PlotterCheck CheckWords(const Config &cfg, const std::vector<std::string> &words,
                        const std::string &dir)
{
    PlotterCheck check;
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        check.output = std::string("cannot start the check: ") + strerror(errno);
        return check;
    }
    std::vector<std::string> args = {cfg.helicorder, "check=on"};
    args.insert(args.end(), words.begin(), words.end());
    Spawn spawn;
    spawn.CleanSignals();
    posix_spawn_file_actions_addopen(spawn.actions(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(spawn.actions(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(spawn.actions(), pipeFds[1], STDERR_FILENO);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(spawn.actions(), dir.c_str());
    pid_t pid = spawn.Run(args);
    int spawnErrno = errno;
    close(pipeFds[1]);
    if (pid < 0) {
        close(pipeFds[0]);
        check.output = "cannot start " + cfg.helicorder + ": " + strerror(spawnErrno);
        return check;
    }
    double until = Monotonic() + kCheckSeconds;
    check.output = Drain(pipeFds[0], until);
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (StopRequested() || Monotonic() >= until) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            check.output += StopRequested() ? "" : "the check took longer than 10 s\n";
            return check;
        }
        WaitForEvent(20);
    }
    check.ran = WIFEXITED(status);
    check.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return check;
}

std::vector<std::string> CheckLines(const std::string &output, const std::string &lead)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < output.size()) {
        size_t nl = output.find('\n', at);
        std::string line = output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? output.size() : nl + 1;
        for (char &c : line) {
            if ((unsigned char)c < 0x20 || c == 0x7f)
                c = ' ';
        }
        if (!line.empty() && line.rfind(lead, 0) == 0)
            lines.push_back(line.substr(0, 300));
    }
    return lines;
}

std::string EventsFile(const Config &cfg, const ChannelConfig &ch)
{
    return LastWord(cfg, ch, "events=");
}

std::vector<std::string> CheckEventsFile(const Config &cfg, const ChannelConfig &ch)
{
    std::string file = EventsFile(cfg, ch);
    PlotterCheck check = CheckWords(cfg, PlotterWords(cfg, ch, RunFileWords(cfg, ch)), cfg.work);
    std::vector<std::string> notes;
    if (!check.ran || check.status != 0) {
        std::vector<std::string> said = CheckLines(check.output, "");
        notes.push_back("events file " + file + " could not be checked" +
                        (said.empty() ? std::string() : ": " + said.front()));
        fprintf(stderr, "helisite: %s\n", notes.back().c_str());
        return notes;
    }
    long skipped = 0;
    for (std::string line : CheckLines(check.output, "helicorder: events file ")) {
        line.erase(0, 12);
        fprintf(stderr, "helisite: %s\n", line.c_str());
        if (line.find(", line ") != std::string::npos && line.find(" skipped: ") != std::string::npos)
            skipped++;
        else
            notes.push_back(line);
    }
    if (skipped > 0)
        notes.push_back("events file " + file + ": " + Counted((size_t)skipped, "line") +
                        " skipped (named in helisite's messages)");
    return notes;
}

namespace {

/* The line of the word a check refused ("WORD=VALUE: why"): the words setting's when the
 * word is one of its words and not one of the channel's own, else the channel's. */
int LineOfFault(const Config &cfg, const ChannelConfig &ch, const std::string &why)
{
    const std::string word = why.substr(0, why.find(": "));
    auto has = [&](const std::vector<std::string> &words) {
        return std::any_of(words.begin(), words.end(),
                           [&](const std::string &w) { return strcasecmp(w.c_str(), word.c_str()) == 0; });
    };
    return cfg.wordsLine > 0 && has(cfg.words) && !has(ch.words) ? cfg.wordsLine : ch.line;
}

} // namespace

bool CheckChannels(const Config &cfg, const std::string &configPath)
{
    const std::string lead = "helicorder: ";
    bool good = true;
    for (const ChannelConfig &ch : cfg.channels) {
        if (StopRequested())
            return false;
        PlotterCheck check = CheckWords(cfg, PlotterWords(cfg, ch, RunFileWords(cfg, ch)));
        if (check.ran && check.status == 0) {
            /* The picture is still drawn over a faulty events file: a warning. */
            for (std::string line : CheckLines(check.output, lead + "events file ")) {
                line.erase(0, lead.size());
                fprintf(stderr, "helisite: %s: line %d: channel %s: warning: %s\n",
                        configPath.c_str(), ch.line, ch.Id().c_str(), line.c_str());
            }
            continue;
        }
        good = false;
        std::vector<std::string> said = CheckLines(check.output, "");
        std::string why = said.empty() ? "the plotter's check failed (exit status " +
                                             std::to_string(check.status) + ")"
                                       : said.front();
        if (why.rfind(lead, 0) == 0)
            why.erase(0, lead.size());
        fprintf(stderr, "helisite: %s: line %d: channel %s: %s\n", configPath.c_str(),
                LineOfFault(cfg, ch, why), ch.Id().c_str(), why.c_str());
    }
    return good;
}

} // namespace helisite
