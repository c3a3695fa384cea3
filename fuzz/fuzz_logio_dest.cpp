/* Log destinations (logioInit) and the name tables: any destination either fails with an
 * error number or sets up a handle whose file lies where the destination says, and a message with
 * outside text (prefix, message) is delivered there within the line sizes.
 *
 * Files are made only inside a private temporary directory: specs naming a parent
 * directory are left out, absolute ones are moved below the directory, and relative ones
 * are resolved with the directory as the current one. System logger specs are set up (which
 * only records the facility) but no message is sent to the system logger, and the standard
 * streams get no messages either.
 *
 * Input: spec, NUL, prefix, NUL, message; a missing part is empty. */
#include <stdint.h>
#include <string.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <string>

#include "fuzz_common.h"
#include "logio.h"

namespace {

std::string Part(const uint8_t *&pos, const uint8_t *end)
{
    const uint8_t *nul = (const uint8_t *) memchr(pos, 0, (size_t) (end - pos));
    const uint8_t *stop = nul != NULL ? nul : end;
    std::string part((const char *) pos, (const char *) stop);
    pos = nul != NULL ? nul + 1 : end;
    return part;
}

bool IsStandardStream(const std::string &spec)
{
    return spec == "-" || strcasecmp(spec.c_str(), "stdout") == 0 || strcasecmp(spec.c_str(), "stderr") == 0;
}

void CheckNameTables(const std::string &name)
{
    int facility = logioFacilityStringToInt(name.c_str());
    if (facility >= 0) {
        const char *back = logioIntToFacilityString(facility);
        FUZZ_CHECK(back != NULL && logioFacilityStringToInt(back) == facility, "facility %d", facility);
    }
    int severity = logioSeverityStringToInt(name.c_str());
    if (severity >= 0) {
        FUZZ_CHECK(severity <= LOG_DEBUG, "severity %d", severity);
        const char *back = logioIntToSeverityString(severity);
        FUZZ_CHECK(back != NULL && logioSeverityStringToInt(back) == severity, "severity %d", severity);
    }
}

/* logioInit with the temporary directory as the current directory. */
BOOL InitInTempDir(LOGIO *lp, const std::string &spec)
{
    static int home = -1;
    if (home < 0) home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FUZZ_CHECK(home >= 0 && chdir(fuzz::TempDir().c_str()) == 0, "cannot enter %s", fuzz::TempDir().c_str());
    BOOL ok = logioInit(lp, spec.c_str(), NULL, "fuzz");
    int saved = errno;
    FUZZ_CHECK(fchdir(home) == 0, "cannot go back");
    errno = saved;
    return ok;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const uint8_t *pos = data, *end = data + size;
    std::string spec = Part(pos, end);
    std::string prefix = Part(pos, end);
    std::string message = Part(pos, end);
    int level = message.empty() ? LOG_INFO : (unsigned char) message[0] % 8;

    CheckNameTables(spec);
    logioIsAbsolutePath(spec.c_str());

    bool syslog_spec = strncasecmp(spec.c_str(), "syslog", 6) == 0;
    bool file_spec = !syslog_spec && !IsStandardStream(spec);
    if (file_spec) {
        if (spec.find("..") != std::string::npos) return 0;
        if (spec[0] == '/') spec = fuzz::TempDir() + spec;
    }

    LOGIO lp;
    memset(&lp, 0, sizeof lp);
    errno = 0;
    BOOL ok = InitInTempDir(&lp, spec);
    if (!ok) {
        FUZZ_CHECK(errno != 0, "spec \"%s\" failed without an error number", spec.c_str());
        MUTEX_DESTROY(&lp.mutex);
        return 0;
    }
    FUZZ_CHECK(lp.syslog == (syslog_spec ? TRUE : FALSE), "spec \"%s\": syslog %d", spec.c_str(), lp.syslog);
    FUZZ_CHECK(strnlen(lp.path, sizeof lp.path) < sizeof lp.path, "path not terminated");

    logioSetPrefix(&lp, prefix.c_str());
    FUZZ_CHECK(strnlen(lp.prefix, sizeof lp.prefix) < sizeof lp.prefix, "prefix not terminated");
    FUZZ_CHECK(logioSetThreshold(&lp, level) == level, "threshold %d", level);

    if (file_spec) {
        const std::string &dir = fuzz::TempDir();
        FUZZ_CHECK(strncmp(lp.path, dir.c_str(), dir.size()) == 0 && lp.path[dir.size()] == '/',
                   "spec \"%s\" gives the path %s outside %s", spec.c_str(), lp.path, dir.c_str());
        logioMsg(&lp, level, "%s", message.c_str());
        logioMsg(&lp, level, "%s%s\n\n", prefix.c_str(), message.c_str());
        unlink(lp.path);
    }
    MUTEX_DESTROY(&lp.mutex);
    return 0;
}
