// The program's entry: the arguments arrive as UTF-8 bytes already, so
// they go to the launcher unchanged.
#include "util/osdep.h"
#include "system/launcher.h"

int main(int argc, char **argv)
{
    return zuvo_launcher_main(argc, argv);
}
