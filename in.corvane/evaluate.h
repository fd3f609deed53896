#pragma once

// Entry evaluation: the symbols of an entry text applied to a host_entry,
// and template inheritance.

#include "values.h"

// Told of each template that tc= takes values from; null in the daemon.
using template_used_fn = void (*)(const host_entry *template_entry);
extern template_used_fn template_used_hook;

int parse_entry(host_entry *entry, const char *text);
int apply_symbol(const char **cursor, host_entry *entry);
void inherit_template(host_entry *entry, const char **cursor);
