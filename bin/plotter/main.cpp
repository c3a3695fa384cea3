/* helicorder: draws the 24-hour helicorder picture of one seismic channel. */
#include <ctime>

#include "plotter.h"

int main(int argc, char **argv)
{
    return RunHelicorder(argc, argv, time(nullptr));
}
