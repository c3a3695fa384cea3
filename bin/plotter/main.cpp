/* helicorder: draws the helicorder picture of one seismic channel (24 hour lines unless
 * its shape words say otherwise). */
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "plotter.h"

int main(int argc, char **argv)
{
    const int status = RunHelicorder(argc, argv, time(nullptr));
    /* Every file is written and closed by now: the store and the maps of a large cache,
     * tens of thousands of blocks, are left to the system rather than freed one by one. */
    if (fflush(nullptr) != 0)
        return status;
    _exit(status & 0xFF);
}
