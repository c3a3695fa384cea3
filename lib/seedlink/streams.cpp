/* Stream selectors: the list an operator gives, the match of a record's codes, and the
 * SELECT pattern sent to the server. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "seedlink_internal.h"

namespace {

bool Fail(char *why, size_t whylen, const std::string &text)
{
    if (why != NULL && whylen > 0) snprintf(why, whylen, "%s", text.c_str());
    errno = EINVAL;
    return false;
}

/* Copies one code of at most `most` characters, upper-cased; wildcards only when allowed. */
bool TakeCode(const std::string &text, size_t most, bool wild, char *out)
{
    if (text.size() > most) return false;
    for (char c : text) {
        bool ok = isalnum((unsigned char) c) || (wild && (c == '?' || c == '*'));
        if (!ok) return false;
    }
    for (size_t i = 0; i < text.size(); ++i) out[i] = (char) toupper((unsigned char) text[i]);
    out[text.size()] = '\0';
    return true;
}

bool ParseOne(const std::string &item, SEEDLINK_SELECTOR *sel, std::string *why)
{
    std::string parts[4];
    size_t n = 0;
    for (char c : item) {
        if (c == '.') {
            if (++n > 3) break;
            continue;
        }
        parts[n] += c;
    }
    if (n != 3) {
        *why = "stream \"" + item + "\" is not NET.STA.LOC.CHA";
        return false;
    }
    if (parts[2] == "--") parts[2].clear();
    memset(sel, 0, sizeof(*sel));
    if (parts[0].empty() || !TakeCode(parts[0], 2, false, sel->net)) {
        *why = "stream \"" + item + "\": network code of 1 or 2 letters or digits expected";
        return false;
    }
    if (parts[1].empty() || !TakeCode(parts[1], 5, false, sel->sta)) {
        *why = "stream \"" + item + "\": station code of 1 to 5 letters or digits expected";
        return false;
    }
    if (!TakeCode(parts[2], 2, true, sel->loc)) {
        *why = "stream \"" + item + "\": location code of at most 2 characters expected";
        return false;
    }
    if (parts[3].empty() || !TakeCode(parts[3], 3, true, sel->chn)) {
        *why = "stream \"" + item + "\": channel code of 1 to 3 characters expected";
        return false;
    }
    return true;
}

/* Shell-style match of ? and * over whole codes. */
bool WildMatch(const char *pat, const char *text)
{
    if (*pat == '\0') return *text == '\0';
    if (*pat == '*') {
        for (const char *t = text;; ++t) {
            if (WildMatch(pat + 1, t)) return true;
            if (*t == '\0') return false;
        }
    }
    if (*text == '\0') return false;
    if (*pat != '?' && *pat != *text) return false;
    return WildMatch(pat + 1, text + 1);
}

}  // namespace

int seedlinkParseStreams(const char *text, SEEDLINK_SELECTOR *out, int max, char *why,
                         size_t whylen)
{
    if (text == NULL || out == NULL || max <= 0) {
        Fail(why, whylen, "no stream list");
        return -1;
    }
    int count = 0;
    std::string item;
    std::string reason;
    for (const char *c = text;; ++c) {
        if (*c != ',' && *c != '\0') {
            if (!isspace((unsigned char) *c)) item += *c;
            continue;
        }
        if (!item.empty()) {
            if (count >= max) {
                Fail(why, whylen, "more than " + std::to_string(max) + " streams");
                return -1;
            }
            if (!ParseOne(item, &out[count], &reason)) {
                Fail(why, whylen, reason);
                return -1;
            }
            ++count;
        }
        item.clear();
        if (*c == '\0') break;
    }
    if (count == 0) {
        Fail(why, whylen, "empty stream list");
        return -1;
    }
    return count;
}

BOOL seedlinkSelectorMatch(const SEEDLINK_SELECTOR *sel, const char *net, const char *sta,
                           const char *loc, const char *chn)
{
    if (sel == NULL || net == NULL || sta == NULL || loc == NULL || chn == NULL) return FALSE;
    return strcmp(sel->net, net) == 0 && strcmp(sel->sta, sta) == 0 &&
           WildMatch(sel->loc, loc) && WildMatch(sel->chn, chn);
}

namespace sl {

std::string StationKey(const char *net, const char *sta)
{
    return std::string(net) + "." + sta;
}

std::string SelectPattern(const SEEDLINK_SELECTOR &sel)
{
    std::string chn;
    if (strchr(sel.chn, '*') != NULL) {
        chn = "???";
    } else {
        chn = sel.chn;
        while (chn.size() < 3) chn += '?';
    }
    std::string loc;
    if (sel.loc[0] != '\0' && strchr(sel.loc, '*') == NULL) {
        loc = sel.loc;
        while (loc.size() < 2) loc += '?';
    }
    return loc + chn + ".D";
}

bool ParseHello(const char *line, size_t len, Hello *out)
{
    out->id.clear();
    for (size_t i = 0; i < len && out->id.size() < 200; ++i) {
        unsigned char c = (unsigned char) line[i];
        if (c >= 0x20 && c < 0x7f) out->id += (char) c;
    }
    size_t at = out->id.find("SeedLink v");
    if (at == std::string::npos) return false;
    int major = 0, minor = 0;
    if (sscanf(out->id.c_str() + at + 10, "%d.%d", &major, &minor) < 1) return false;
    out->multi = major > 2 || (major == 2 && minor >= 5);
    return true;
}

}  // namespace sl
