#include "Version.h"

#ifndef CORVANE_BUILD_WHO
#define CORVANE_BUILD_WHO "unknown@unknown:unknown"
#endif

const char version_banner[] =
    "corvane 2.1 #21: " __DATE__ " " __TIME__ "\n\t" CORVANE_BUILD_WHO "\n";
