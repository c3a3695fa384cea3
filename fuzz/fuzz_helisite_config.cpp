/* The site builder's configuration parser: any text is taken or refused with a message,
 * never a crash; a configuration taken names an absolute site folder with the work folder
 * outside it, channels whose ids are safe file names (no '/', not starting with '.') and
 * unique, and plotter words of the form name=value.
 *
 * Input: the file's contents. */
#include <stdint.h>

#include <set>
#include <string>

#include "fuzz_common.h"
#include "helisite.h"

using namespace helisite;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text((const char *) data, size);
    Config cfg;
    std::string error;
    if (!ParseConfig(text, "/srv/helicorders", &cfg, &error, "site.conf")) {
        FUZZ_CHECK(!error.empty(), "a refused configuration without a message");
        return 0;
    }
    FUZZ_CHECK(!cfg.site.empty() && cfg.site[0] == '/', "site folder %s not absolute", cfg.site.c_str());
    FUZZ_CHECK(!InsideFolder(cfg.work, cfg.site), "work folder %s inside the site", cfg.work.c_str());
    std::set<std::string> ids;
    for (const ChannelConfig &ch : cfg.channels) {
        const std::string id = ch.Id();
        FUZZ_CHECK(!id.empty() && id[0] != '.' && id.find('/') == std::string::npos,
                   "channel id \"%s\" is no safe file name", id.c_str());
        FUZZ_CHECK(ids.insert(id).second, "channel id %s twice", id.c_str());
        for (const std::string &word : PlotterWords(cfg, ch, RunFileWords(cfg, ch)))
            FUZZ_CHECK(word.find('=') != std::string::npos && word.find('\0') == std::string::npos,
                       "plotter word \"%s\"", word.c_str());
    }
    return 0;
}
