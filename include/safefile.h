/* Files the programs read and write where other users and programs may reach them: links
 * followed only when they are the running user's own, nothing but regular files opened, new
 * contents written beside and renamed into place, and the temporary files of runs that died
 * cleared away. */
#ifndef SAFEFILE_H
#define SAFEFILE_H

#include <cstddef>
#include <string>
#include <sys/stat.h>

/* A file named on the command line, after its symbolic links. */
struct FileTarget {
    std::string path;     /* the file itself */
    bool exists = false;
    struct stat st {};    /* its status when it exists */
};

/* Follows name through symbolic links owned by the user this process runs as (a link of
 * another user, as in a shared folder, is never followed).  False with the reason in why
 * when the name is refused: such a link, a link loop, or an existing file that is not a
 * regular file. */
bool ResolveTarget(const std::string &name, FileTarget &target, std::string &why);

/* Follows a folder's name through symbolic links of the running user, as ResolveTarget;
 * path receives the folder itself.  False with why for a link of another user, a loop, or
 * something else than a folder; a name that does not exist yet is taken as it is. */
bool ResolveFolder(const std::string &name, std::string &path, std::string &why);

/* Opens an existing regular file without following a link and without blocking on what is
 * not a regular file; -1 with errno (EINVAL for a file that is no regular file). */
int OpenRegular(const std::string &path, int flags);

/* Creates the temporary file beside path that will replace it: "<path>.tmp<pid>", created
 * afresh (a leftover of that name is removed first), with the owner and mode of the file it
 * replaces where st is given.  Clears the temporaries of runs that died before.  Returns
 * the descriptor or -1 with errno; temp receives the name. */
int CreateTemporary(const std::string &path, const struct stat *st, std::string &temp);

/* Removes "<path>.tmp<pid>" files beside path whose process no longer runs, or that are
 * older than an hour. */
void RemoveStaleTemporaries(const std::string &path);
/* Reads from offset 0 until n bytes came, end of file or an error; the bytes read. */
size_t ReadFully(int fd, void *buf, size_t n);
/* Writes the n bytes; false with errno when they could not all be written. */
bool WriteFully(int fd, const void *buf, size_t n);

/* The last part of a path, after its last '/'. */
std::string BaseOf(const std::string &path);

#endif /* SAFEFILE_H */
