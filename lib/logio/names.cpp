/* The facility and severity names of the system logger, looked up in either direction. */
#include <strings.h>
#include <syslog.h>

#include "logio.h"

namespace {

// One row of a table that ends with a null name; both lookups stop there, so the tables carry no
// separate length.
struct NameValue {
    const char *name;
    int value;
};

// The order matters to NameOf, which returns the first row with a value: the short names stand
// first, so LOG_USER reads back as "USER" and not "LOG_USER".
const NameValue FacilityMap[] = {
    {"KERN", LOG_KERN},         {"USER", LOG_USER},         {"MAIL", LOG_MAIL},
    {"DAEMON", LOG_DAEMON},     {"AUTH", LOG_AUTH},         {"LPR", LOG_LPR},
    {"NEWS", LOG_NEWS},         {"UUCP", LOG_UUCP},         {"CRON", LOG_CRON},
    {"LOCAL0", LOG_LOCAL0},     {"LOCAL1", LOG_LOCAL1},     {"LOCAL2", LOG_LOCAL2},
    {"LOCAL3", LOG_LOCAL3},     {"LOCAL4", LOG_LOCAL4},     {"LOCAL5", LOG_LOCAL5},
    {"LOCAL6", LOG_LOCAL6},     {"LOCAL7", LOG_LOCAL7},
    {"LOG_KERN", LOG_KERN},     {"LOG_USER", LOG_USER},     {"LOG_MAIL", LOG_MAIL},
    {"LOG_DAEMON", LOG_DAEMON}, {"LOG_AUTH", LOG_AUTH},     {"LOG_LPR", LOG_LPR},
    {"LOG_NEWS", LOG_NEWS},     {"LOG_UUCP", LOG_UUCP},     {"LOG_CRON", LOG_CRON},
    {"LOG_LOCAL0", LOG_LOCAL0}, {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2},
    {"LOG_LOCAL3", LOG_LOCAL3}, {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5},
    {"LOG_LOCAL6", LOG_LOCAL6}, {"LOG_LOCAL7", LOG_LOCAL7},
    {NULL, -1},
};

// The same order as above: short names before those with LOG_, so LOG_ERR reads back as "ERR".
const NameValue SeverityMap[] = {
    {"EMERG", LOG_EMERG},         {"ALERT", LOG_ALERT},     {"CRIT", LOG_CRIT},
    {"ERR", LOG_ERR},             {"WARNING", LOG_WARNING}, {"NOTICE", LOG_NOTICE},
    {"INFO", LOG_INFO},           {"DEBUG", LOG_DEBUG},
    {"LOG_EMERG", LOG_EMERG},     {"LOG_ALERT", LOG_ALERT}, {"LOG_CRIT", LOG_CRIT},
    {"LOG_ERR", LOG_ERR},         {"LOG_WARNING", LOG_WARNING},
    {"LOG_NOTICE", LOG_NOTICE},   {"LOG_INFO", LOG_INFO},   {"LOG_DEBUG", LOG_DEBUG},
    {NULL, -1},
};

int ValueOf(const NameValue *map, const char *name)
{
    // A null name counts as unknown. Callers must test for a negative result, since 0 is a real
    // value (LOG_KERN, LOG_EMERG).
    if (name == NULL) return -1;
    for (; map->name != NULL; ++map) {
        // Case is ignored, so "local0" and "Log_Local0" give the same facility.
        if (strcasecmp(map->name, name) == 0) return map->value;
    }
    return -1;
}

const char *NameOf(const NameValue *map, int value)
{
    for (; map->name != NULL; ++map) {
        // The name is a string constant of the table: callers must not free it, and it stays
        // valid.
        if (map->value == value) return map->name;
    }
    return NULL;
}

} // namespace

int logioFacilityStringToInt(const char *string)
{
    // SyslogSpec passes the -1 of an unknown name on, and logioInit turns it into EINVAL.
    return ValueOf(FacilityMap, string);
}

int logioSeverityStringToInt(const char *string)
{
    return ValueOf(SeverityMap, string);
}

const char *logioIntToFacilityString(int value)
{
    return NameOf(FacilityMap, value);
}

const char *logioIntToSeverityString(int value)
{
    // Takes a bare severity from 0 to 7; one combined with a facility, such as LOG_USER | LOG_ERR,
    // matches no row and gives NULL.
    return NameOf(SeverityMap, value);
}
