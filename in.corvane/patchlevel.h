#pragma once

// Version and patch level written into the dump file's header
// ("# in.corvane 2.3.5"). They mark the dump's format, not the program's
// release: they stay fixed whatever the program's own version (the CMake
// project's, shown in the banner and the manuals), so dumps of one database
// made by different releases compare equal.
inline constexpr const char dump_version[] = "2.3";
inline constexpr int patch_level = 5;
