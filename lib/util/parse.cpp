/* Splitting text into tokens at delimiter characters, optionally keeping blanks inside
 * quotes, in place or into a list of copies. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "list.h"
#include "util.h"

namespace {

/* A blank inside quotes is held as this byte while the text is split. */
const char ProtectedBlank = (char) 0xFF;

void ProtectQuotedBlanks(char *text, char quote)
{
    bool inside = false;
    for (char *p = text; *p != 0; ++p) {
        if (*p == quote) {
            inside = !inside;
        } else if (inside && *p == ' ') {
            *p = ProtectedBlank;
        }
    }
}

void RestoreBlanks(char *token)
{
    for (char *p = token; *p != 0; ++p) {
        if (*p == ProtectedBlank) *p = ' ';
    }
}

} // namespace

int utilParse(char *input, char **argv, const char *delimiters, int max_tokens, char quote)
{
    if (max_tokens < 1 || input == NULL || argv == NULL || delimiters == NULL) {
        errno = EINVAL;
        return -1;
    }
    if (quote != 0) ProtectQuotedBlanks(input, quote);

    char *save = NULL;
    argv[0] = strtok_r(input, delimiters, &save);
    if (argv[0] == NULL) return 0;
    int count = 1;
    while (count < max_tokens) {
        char *token = strtok_r(NULL, delimiters, &save);
        argv[count] = token;
        if (token == NULL) break;
        ++count;
    }
    if (quote != 0) {
        for (int i = 0; i < count; ++i) RestoreBlanks(argv[i]);
    }
    return count;
}

int util_parse(char *input, char **argv, const char *delimiters, int max_tokens, char quote)
{
    return utilParse(input, argv, delimiters, max_tokens, quote);
}

int util_sparse(char *input, char **argv, const char *delimiters, int max_tokens)
{
    if (max_tokens < 1) {
        fprintf(stderr, "sparse: illegal 'max_tokens'\n");
        return -1;
    }
    return utilParse(input, argv, delimiters, max_tokens, 0);
}

LNKLST *utilStringTokenList(const char *input, const char *delimiters, char quote)
{
    if (input == NULL || delimiters == NULL) {
        errno = EINVAL;
        return NULL;
    }
    LNKLST *list = listCreate();
    if (list == NULL) return NULL;
    char *copy = strdup(input);
    if (copy == NULL) {
        listDestroy(list);
        return NULL;
    }
    if (quote != 0) ProtectQuotedBlanks(copy, quote);

    char *save = NULL;
    for (char *token = strtok_r(copy, delimiters, &save); token != NULL;
         token = strtok_r(NULL, delimiters, &save)) {
        /* Only quoted blanks were protected; other bytes stay as they came. */
        if (quote != 0) RestoreBlanks(token);
        if (!listAppend(list, token, (UINT32) strlen(token) + 1)) {
            free(copy);
            listDestroy(list);
            return NULL;
        }
    }
    free(copy);
    return list;
}
