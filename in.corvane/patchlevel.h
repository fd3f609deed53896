#pragma once

// Version and patch level written into the dump file's header.
inline constexpr const char dump_version[] = "2.3";
inline constexpr int patch_level = 5;
