// Logging handles: destination specs, thresholds, the exact line layout and delivery from
// several threads.
#include <gtest/gtest.h>

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logio.h"
#include "logio_internal.h"

namespace {

/* A fresh directory under /tmp, removed with its files at the end of the test. */
struct TempDir {
    // The directory's name as mkdtemp completed it, with no slash at the end.
    std::string path;
    TempDir()
    {
        // mkdtemp writes the directory's name over the six X, so the template must be a writable
        // array and not a string literal.
        char name[] = "/tmp/h2_logio_XXXXXX";
        EXPECT_NE(mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// A file that cannot be opened gives an empty string, so callers notice a missing file by its
// missing lines.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

/* A time stamp as "%Y:%j-%H:%M:%S" gives it: digits in the shape dddd:ddd-dd:dd:dd. */
bool IsTstamp(const std::string &text)
{
    const std::string shape = "dddd:ddd-dd:dd:dd";
    if (text.size() != shape.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        // A 'd' in the shape accepts any digit and every other character must match itself.
        // "2026:355-08:15:42" passes, but 'd' in the text does not.
        if (shape[i] == 'd' ? !digit : text[i] != shape[i]) return false;
    }
    return true;
}

/* One line as a file destination writes it: time stamp, blank, lead-in "name[pid:tid]",
 * blank, message; the thread identifier is any decimal number. */
bool IsLogLine(const std::string &line, const std::string &name, const std::string &message)
{
    const size_t stamp = 17;
    // The length is tested first: 17 characters and the blank must exist before substr and the
    // index may touch them.
    if (line.size() < stamp + 1 || !IsTstamp(line.substr(0, stamp)) || line[stamp] != ' ') {
        return false;
    }
    std::string rest = line.substr(stamp + 1);
    // The process identifier is known and compared exactly. Only the thread's number, which the
    // test cannot predict, is skipped over digit by digit below.
    std::string head = name + "[" + std::to_string(getpid()) + ":";
    if (rest.compare(0, head.size(), head) != 0) return false;
    size_t pos = head.size(), digits = 0;
    while (pos < rest.size() && rest[pos] >= '0' && rest[pos] <= '9') ++pos, ++digits;
    // At least one digit is required, and the remainder must equal the message to its end, so text
    // left over after it fails as well.
    return digits > 0 && rest.substr(pos) == "] " + message;
}

std::vector<std::string> Lines(const std::string &text, bool *ends_in_newline)
{
    *ends_in_newline = text.empty() || text.back() == '\n';
    // getline drops the newline, so a last line without one would look complete; the flag set
    // above keeps that difference. Empty lines stay in the result, and a doubled newline therefore
    // shows as an extra line.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Filled by Collect and shared by the tests, so each test that uses it clears it first. It has no
// lock: only tests that log from a single thread may use it.
std::vector<std::string> Delivered;
VOID Collect(char *msg)
{
    // The text is copied into a string, so the list does not depend on how long the caller's
    // buffer lives.
    Delivered.push_back(msg);
}

} // namespace

TEST(Init, NullHandleAndExclusiveArguments)
{
    EXPECT_TRUE(logioInit(NULL, "stdout", NULL, "x"));
    LOGIO lp;
    errno = 0;
    // A path and a function are two destinations at once, which is refused.
    EXPECT_FALSE(logioInit(&lp, "stdout", Collect, "x"));
    EXPECT_EQ(errno, EINVAL);

    ASSERT_TRUE(logioInit(&lp, NULL, NULL, NULL));  // neither: the standard output
    EXPECT_STREQ(lp.path, "-");
    EXPECT_STREQ(lp.pname, "");
    EXPECT_STREQ(lp.prefix, "");
    EXPECT_FALSE(lp.syslog);
    EXPECT_EQ(lp.threshold, LOG_INFO);
    // The path "-" stands for the standard output and opens as the stream itself.
    EXPECT_EQ(logioOpenLogFile(&lp), stdout);
}

// The facility is read from the destination text without contacting a logger.
TEST(Init, SyslogSpecsSelectTheFacility)
{
    // The word before the separator selects syslog in either case, with ':' or '/' after it and an
    // optional "LOG_" before the facility. No facility means LOG_USER. An unknown one still counts
    // as a syslog spec but yields -1, which is how logioInit can refuse it below instead of taking
    // it for a file name.
    struct Case {
        const char *spec;
        bool syslog;
        int facility;
    } cases[] = {
        {"SYSLOG:local3", true, LOG_LOCAL3}, {"syslog", true, LOG_USER},
        {"syslog:", true, LOG_USER},         {"syslogd:daemon", true, LOG_DAEMON},
        {"SysLogD", true, LOG_USER},         {"syslog/LOG_LOCAL7", true, LOG_LOCAL7},
        {"syslog:kern", true, LOG_KERN},     {"syslog:bogus", true, -1},
        {"syslog:local8", true, -1},         {"stdout", false, 0},
        {"/var/log/sys", false, 0},          {"sys", false, 0},
    };
    for (const Case &c : cases) {
        int facility = 0;
        EXPECT_EQ(SyslogSpec(c.spec, &facility), c.syslog ? TRUE : FALSE) << c.spec;
        if (c.syslog) {
            EXPECT_EQ(facility, c.facility) << c.spec;
        }
    }

    LOGIO lp;
    errno = 0;
    EXPECT_FALSE(logioInit(&lp, "syslog:bogus", NULL, "x"));
    EXPECT_EQ(errno, EINVAL);
    ASSERT_TRUE(logioInit(&lp, "SYSLOG:local3", NULL, "x"));
    EXPECT_TRUE(lp.syslog);
    EXPECT_EQ(lp.func, nullptr);
}

TEST(Init, StandardStreamsAndFiles)
{
    LOGIO lp;
    ASSERT_TRUE(logioInit(&lp, "STDERR", NULL, "x"));
    EXPECT_EQ(logioOpenLogFile(&lp), stderr);
    ASSERT_TRUE(logioInit(&lp, "Stdout", NULL, "x"));
    EXPECT_EQ(logioOpenLogFile(&lp), stdout);

    TempDir dir;
    std::string abs = dir.path + "/abs.log";
    ASSERT_TRUE(logioInit(&lp, abs.c_str(), NULL, "x"));
    EXPECT_EQ(std::string(lp.path), abs);
    struct stat st;
    EXPECT_EQ(stat(abs.c_str(), &st), 0);  // opened once to prove it can be

    errno = 0;
    // Set-up opens the file once and does not create missing directories, so the error from the
    // open reaches the caller.
    EXPECT_FALSE(logioInit(&lp, (dir.path + "/missing/x.log").c_str(), NULL, "x"));
    EXPECT_EQ(errno, ENOENT);

    // A path too long for the handle would name another file once cut: refused.
    std::string huge = "/" + std::string(LOGIO_PATH_LEN + 10, 'a');
    errno = 0;
    EXPECT_FALSE(logioInit(&lp, huge.c_str(), NULL, "x"));
    EXPECT_EQ(errno, ENAMETOOLONG);
}

TEST(Init, RelativePathJoinsTheCurrentDirectory)
{
    TempDir dir;
    char old[PATH_MAX];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(mkdir((dir.path + "/logs").c_str(), 0700), 0);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    char cwd[PATH_MAX];
    // The directory is asked for again after the change, because the system may report a path
    // other than the one used, for instance when /tmp is a symbolic link.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);

    LOGIO lp;
    BOOL ok = logioInit(&lp, "logs/run.log", NULL, "x");
    // The old directory is restored before the result is asserted. A failed ASSERT leaves the test
    // at once, and the process would then stay in a directory that TempDir removes.
    ASSERT_EQ(chdir(old), 0);
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::string(lp.path), std::string(cwd) + "/logs/run.log");
    // The path is fixed at set-up: later messages land there whatever the directory.
    logioMsg(&lp, LOG_INFO, "after chdir");
    EXPECT_NE(ReadFile(lp.path).find("after chdir\n"), std::string::npos);
}

TEST(Msg, FileLineLayoutWithAndWithoutPrefix)
{
    TempDir dir;
    std::string path = dir.path + "/run.log";
    LOGIO lp;
    ASSERT_TRUE(logioInit(&lp, path.c_str(), NULL, "logioMsg"));
    logioMsg(&lp, LOG_INFO, "done");
    // The prefix goes before the program name with a blank between, giving "pre logioMsg[".
    // Setting it to an empty string later removes the blank too.
    logioSetPrefix(&lp, "pre");
    logioMsg(&lp, LOG_ERR, "%s %d", "value", 42);
    logioSetPrefix(&lp, "");
    // Newlines at the end of the text are stripped and one is added, so this makes one line and
    // the file has three in all.
    logioMsg(&lp, LOG_INFO, "two newlines\n\n");
    bool newline = false;
    std::string got = ReadFile(path);
    std::vector<std::string> lines = Lines(got, &newline);
    EXPECT_TRUE(newline);
    ASSERT_EQ(lines.size(), 3u) << got;
    EXPECT_TRUE(IsLogLine(lines[0], "logioMsg", "done")) << lines[0];
    EXPECT_TRUE(IsLogLine(lines[1], "pre logioMsg", "value 42")) << lines[1];
    EXPECT_TRUE(IsLogLine(lines[2], "logioMsg", "two newlines")) << lines[2];
    EXPECT_FALSE(IsLogLine(lines[0], "logioMsg", "don"));  // the checker itself is strict
    // The name without its prefix must not pass, which shows that the checker compares the lead-in
    // from its first character.
    EXPECT_FALSE(IsLogLine(lines[1], "logioMsg", "value 42"));

    // No file is held open between messages: a removed file is made again.
    ASSERT_EQ(unlink(path.c_str()), 0);
    logioMsg(&lp, LOG_INFO, "again");
    got = ReadFile(path);
    lines = Lines(got, &newline);
    ASSERT_EQ(lines.size(), 1u) << got;
    EXPECT_TRUE(IsLogLine(lines[0], "logioMsg", "again")) << got;

    // A destination that has gone away drops the message without harm.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // rmdir takes only an empty directory, so the file has to be removed before this.
    ASSERT_EQ(rmdir(dir.path.c_str()), 0);
    logioMsg(&lp, LOG_INFO, "lost");
    ASSERT_EQ(mkdir(dir.path.c_str(), 0700), 0);
}

TEST(Msg, ThresholdDropsLessSevereMessages)
{
    Delivered.clear();
    LOGIO lp;
    ASSERT_TRUE(logioInit(&lp, NULL, Collect, "x"));
    EXPECT_EQ(logioThreshold(&lp), LOG_INFO);
    // Severities count downwards: LOG_DEBUG is 7 and LOG_INFO 6, and a message above the
    // threshold's number is dropped.
    logioMsg(&lp, LOG_DEBUG, "debug 1");
    logioMsg(&lp, LOG_INFO, "info 1");
    EXPECT_EQ(logioSetThreshold(&lp, LOG_DEBUG), LOG_DEBUG);
    logioMsg(&lp, LOG_DEBUG, "debug 2");
    logioMsg(&lp, LOG_INFO, "info 2\n");
    // Levels run from 0 to 7. One outside gives -1 and leaves the threshold as it was, as the
    // check after the next line shows.
    EXPECT_EQ(logioSetThreshold(&lp, 8), -1);
    EXPECT_EQ(logioSetThreshold(&lp, -1), -1);
    EXPECT_EQ(logioThreshold(&lp), LOG_DEBUG);
    // A function destination gets the bare text: no time stamp, no lead-in.
    EXPECT_EQ(Delivered, std::vector<std::string>({"info 1", "debug 2", "info 2"}));

    errno = 0;
    EXPECT_EQ(logioThreshold(NULL), -1);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(logioSetThreshold(NULL, 3), -1);
    EXPECT_EQ(errno, EINVAL);
    logioSetPrefix(NULL, "x");
    logioSetPrefix(&lp, NULL);
    EXPECT_STREQ(lp.prefix, "");
}

TEST(Msg, LongTextsAreCut)
{
    Delivered.clear();
    LOGIO lp;
    // The temporary string is gone after this statement, so the handle must hold its own copy of
    // the name. It is cut to 255 characters.
    ASSERT_TRUE(logioInit(&lp, NULL, Collect, std::string(400, 'p').c_str()));
    EXPECT_EQ(strlen(lp.pname), 255u);
    logioSetPrefix(&lp, std::string(300, 'q').c_str());
    EXPECT_EQ(strlen(lp.prefix), 255u);
    std::string text(2000, 'm');
    logioMsg(&lp, LOG_INFO, "%s", text.c_str());
    ASSERT_EQ(Delivered.size(), 1u);
    // The limit applies to the formatted text: of 2000 characters the first 1023 are delivered,
    // still as one message.
    EXPECT_EQ(Delivered[0], std::string(1023, 'm'));
}

TEST(Msg, NullHandleWritesToStandardOutput)
{
    testing::internal::CaptureStdout();
    // Without a handle the defaults apply: program name "logioMsg" and threshold LOG_INFO, so the
    // debug message below does not appear.
    logioMsg(NULL, LOG_INFO, "hello %d", 7);
    logioMsg(NULL, LOG_DEBUG, "not shown");
    std::string out = testing::internal::GetCapturedStdout();
    bool newline = false;
    std::vector<std::string> lines = Lines(out, &newline);
    EXPECT_TRUE(newline);
    ASSERT_EQ(lines.size(), 1u) << out;
    EXPECT_TRUE(IsLogLine(lines[0], "logioMsg", "hello 7")) << out;
}

// Lines from concurrent threads never mix.
TEST(Msg, ConcurrentLinesStayWhole)
{
    TempDir dir;
    std::string path = dir.path + "/mt.log";
    LOGIO lp;
    ASSERT_TRUE(logioInit(&lp, path.c_str(), NULL, "mt"));
    const int threads = 4, each = 100;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        // The handle is shared by reference, since sharing it is what is tested. `t` is copied,
        // because the loop changes it while the threads run.
        pool.emplace_back([&lp, t] {
            // Each thread has its own letter, so a piece of another thread's line inside this one
            // would break the comparison.
            std::string filler(200, (char) ('a' + t));
            for (int i = 0; i < each; ++i) {
                logioMsg(&lp, LOG_INFO, "thread %d message %d %s", t, i, filler.c_str());
            }
        });
    }
    // All threads must end before the file is read, and before the handle they refer to goes out
    // of scope.
    for (std::thread &th : pool) th.join();
    bool newline = false;
    std::vector<std::string> lines = Lines(ReadFile(path), &newline);
    EXPECT_TRUE(newline);
    EXPECT_EQ(lines.size(), (size_t) threads * each);
    std::vector<int> next(threads, 0);  // each thread's messages arrive in its own order
    for (const std::string &line : lines) {
        size_t at = line.find("] thread ");
        ASSERT_NE(at, std::string::npos) << line;
        // "] thread " has nine characters, so the thread's digit follows at +9. Reading one digit
        // is enough only while there are at most ten threads.
        int t = line[at + 9] - '0';
        ASSERT_TRUE(t >= 0 && t < threads) << line;
        // Lines of different threads may alternate freely, but each thread's numbers must rise by
        // one from 0, so a lost, repeated or reordered line fails here.
        std::string message = "thread " + std::to_string(t) + " message "
                              + std::to_string(next[t]++) + " " + std::string(200, (char) ('a' + t));
        EXPECT_TRUE(IsLogLine(line, "mt", message)) << line;
    }
}

TEST(Names, FacilityAndSeverityTables)
{
    EXPECT_STREQ(logioIntToSeverityString(6), "INFO");
    EXPECT_STREQ(logioIntToSeverityString(0), "EMERG");
    EXPECT_EQ(logioIntToSeverityString(8), nullptr);
    // Names are matched without regard to case and with or without "LOG_". An unknown name gives
    // -1, and a number outside the table gives a null pointer.
    EXPECT_EQ(logioSeverityStringToInt("log_debug"), 7);
    EXPECT_EQ(logioSeverityStringToInt("Warning"), 4);
    EXPECT_EQ(logioSeverityStringToInt("verbose"), -1);
    EXPECT_EQ(logioSeverityStringToInt(NULL), -1);

    EXPECT_EQ(logioFacilityStringToInt("local3"), LOG_LOCAL3);
    EXPECT_EQ(logioFacilityStringToInt("LOG_CRON"), LOG_CRON);
    EXPECT_EQ(logioFacilityStringToInt("syslog"), -1);
    // Facility constants are the syslog codes shifted left by three bits: LOG_LOCAL3 is 19 << 3,
    // which is 152, and the lookup takes that value and not 19.
    EXPECT_STREQ(logioIntToFacilityString(LOG_LOCAL3), "LOCAL3");
    EXPECT_STREQ(logioIntToFacilityString(LOG_KERN), "KERN");
    EXPECT_EQ(logioIntToFacilityString(-1), nullptr);
}

TEST(Names, AbsolutePathsAndTimeStamp)
{
    // The stream names and "-" count as absolute, so they are not joined to the current directory.
    // The whole name has to match: "stdout2" is an ordinary relative file name.
    for (const char *p : {"/a", "-", "stdout", "STDERR", "/"}) {
        EXPECT_TRUE(logioIsAbsolutePath(p)) << p;
    }
    for (const char *p : {"a/b", "", "stdout2", "./x"}) {
        EXPECT_FALSE(logioIsAbsolutePath(p)) << p;
    }
    EXPECT_FALSE(logioIsAbsolutePath(NULL));

    char buf[LOGIO_TSTAMP_LEN];
    EXPECT_TRUE(IsTstamp(logioTstamp(buf))) << buf;
    // Without a buffer from the caller the function still returns a complete stamp.
    EXPECT_TRUE(IsTstamp(logioTstamp(NULL)));
}
