#pragma once

// Two lines: name, version, build number and stamp; then where it was built.
extern const char version_banner[];
