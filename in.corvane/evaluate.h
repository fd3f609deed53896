#pragma once

// Entry evaluation: the symbols of an entry text applied to a host_entry,
// and template inheritance.

#include "values.h"

#include <string>
#include <vector>

// Told of each template that tc= takes values from; null in the daemon.
using template_used_fn = void (*)(const host_entry *template_entry);
extern template_used_fn template_used_hook;
// When set, every template tc= takes values from is added here too, and
// the names it asked for that no entry had: the thread's own, for the
// loader to see which files lend templates to which. Through functions: the
// sanitizer build mishandles a thread-local read from another file.
std::vector<const host_entry *> *&templates_taken();
std::vector<std::string> *&templates_missed();

int parse_entry(host_entry *entry, const char *text);
int apply_symbol(const char **cursor, host_entry *entry);
void inherit_template(host_entry *entry, const char **cursor);
