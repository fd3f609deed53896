#include "Version.h"

// The build sets all three; a build that does not still compiles.
#ifndef CORVANE_VERSION
#define CORVANE_VERSION "unknown"
#endif
#ifndef CORVANE_BUILD_STAMP
#define CORVANE_BUILD_STAMP "unknown"
#endif
#ifndef CORVANE_BUILD_WHO
#define CORVANE_BUILD_WHO "unknown@unknown:unknown"
#endif

// Name, version, build number and build stamp; then where it was built.
const char version_banner[] =
    "corvane " CORVANE_VERSION " #21: " CORVANE_BUILD_STAMP "\n\t" CORVANE_BUILD_WHO "\n";
