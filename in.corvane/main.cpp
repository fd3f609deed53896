/*
 * Hands control to corvane_main, whose result becomes the exit status.
 */
#include "corvane.h"

int main(int argc, char **argv)
{
    return corvane_main(argc, argv);
}
