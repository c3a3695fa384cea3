/* helicorder: draws the helicorder picture of one seismic channel (24 hour lines unless
 * its shape words say otherwise). */
#include <ctime>

#include "plotter.h"

int main(int argc, char **argv)
{
    return RunHelicorder(argc, argv, time(nullptr));
}
