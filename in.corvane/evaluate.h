#pragma once

// Entry evaluation: the symbols of an entry text applied to a host_entry,
// and template inheritance.

#include "values.h"

#include <string>
#include <vector>

// Told of each template that tc= takes values from; null in the daemon.
using template_used_fn = void (*)(const host_entry *template_entry);
extern template_used_fn template_used_hook;
// When set, every template tc= takes values from is added here too: the
// thread's own, for the loader to see which files lend templates to which.
extern thread_local std::vector<const host_entry *> *templates_taken;
// And the names tc= asked for that no entry had.
extern thread_local std::vector<std::string> *templates_missed;

int parse_entry(host_entry *entry, const char *text);
int apply_symbol(const char **cursor, host_entry *entry);
void inherit_template(host_entry *entry, const char **cursor);
