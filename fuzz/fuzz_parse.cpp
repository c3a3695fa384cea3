/* Splitting text into tokens (utilParse, utilStringTokenList), as used on stream
 * specifiers: tokens stay inside the input, contain no delimiter, never overrun a token
 * array of exactly max_tokens entries, and the list form finds the same tokens.
 *
 * Input: 1 byte max_tokens (0 tests the refusal), 1 byte quote character (0 for none),
 * the delimiters up to the first NUL byte, then the text. */
#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_common.h"
#include "list.h"
#include "util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3) return 0;
    int max_tokens = data[0] % 40;
    char quote = (char) data[1];
    const char *rest = (const char *) data + 2;
    size_t restlen = size - 2;
    const char *nul = (const char *) memchr(rest, 0, restlen);
    if (nul == NULL) return 0;
    std::string delimiters(rest, nul);
    std::string text(nul + 1, rest + restlen);
    text = text.c_str();   /* up to the first NUL, as the callers' strings are */

    /* Exactly sized, so that a write past max_tokens entries is caught. */
    std::vector<char> input(text.c_str(), text.c_str() + text.size() + 1);
    std::unique_ptr<char *[]> argv(new char *[max_tokens > 0 ? max_tokens : 1]);
    errno = 0;
    int count = utilParse(input.data(), argv.get(), delimiters.c_str(), max_tokens, quote);
    if (max_tokens < 1) {
        FUZZ_CHECK(count == -1 && errno == EINVAL, "max_tokens %d gives %d", max_tokens, count);
        return 0;
    }
    FUZZ_CHECK(count >= 0 && count <= max_tokens, "count %d of %d", count, max_tokens);

    const char *begin = input.data();
    const char *end = begin + input.size();
    std::vector<std::string> tokens;
    for (int i = 0; i < count; i++) {
        const char *tok = argv[i];
        FUZZ_CHECK(tok >= begin && tok < end, "token %d outside the input", i);
        size_t len = strnlen(tok, (size_t) (end - tok));
        FUZZ_CHECK(len > 0 && tok + len < end, "token %d empty or not terminated", i);
        for (size_t j = 0; j < len; j++) {
            FUZZ_CHECK(strchr(delimiters.c_str(), tok[j]) == NULL || (quote != 0 && tok[j] == ' '),
                       "token %d holds a delimiter", i);
        }
        tokens.emplace_back(tok, len);
    }

    /* The list form has no limit: its first count tokens are those of utilParse. The input
     * of the list must be left as it was. */
    std::string before = text;
    LNKLST *list = utilStringTokenList(text.c_str(), delimiters.c_str(), quote);
    FUZZ_CHECK(list != NULL, "utilStringTokenList failed");
    FUZZ_CHECK(text == before, "utilStringTokenList changed its input");
    FUZZ_CHECK(list->count >= (UINT32) count, "list has %u tokens, utilParse %d", list->count, count);
    if (count < max_tokens) {
        FUZZ_CHECK(list->count == (UINT32) count, "list has %u tokens, utilParse %d", list->count, count);
    }
    int i = 0;
    for (LNKLST_NODE *node = listFirstNode(list); node != NULL && i < count; node = listNextNode(node), i++) {
        FUZZ_CHECK(node->length == tokens[i].size() + 1 && memcmp(node->payload, tokens[i].c_str(), node->length) == 0,
                   "list token %d differs", i);
    }
    listDestroy(list);
    return 0;
}
