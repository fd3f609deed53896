#pragma once

// The checker's hints: the symbol a mistyped one stands for, and a hint
// after a refusal or a stray line that looks like a usual slip.

#include <string_view>

// The symbol a mistyped one most likely stands for ("mac" -> "ha"), or
// nullptr; the value written after it may decide ("sn=255.255.255.0" -> "sm").
const char *symbol_meant(std::string_view word, std::string_view value = {});
// After a refusal (a symbol_result): a hint where it looks like a usual
// slip; the fields of an address written with colons are passed over, so
// that they are not each taken for a symbol.
void hint_at_refusal(int result, const char **cursor);
// An entry named like a symbol, or with no name, is most often a line that
// was meant to go on the entry before it.
void warn_stray_line(const char *name);
