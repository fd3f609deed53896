// One whole configuration file per input: read, evaluated, loaded with
// templates and duplicate rules, dumped to memory; the dump is loaded again
// and must give the same database.
#include "corvane.h"
#include "dumptab.h"
#include "lookup.h"
#include "readfile.h"
#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string load_and_dump(const char *text, std::size_t size, int *entries)
{
    std::FILE *in = fmemopen(const_cast<char *>(text), size, "r");
    if (!in)
        std::abort();
    clear_database();
    load_entries(in);
    std::fclose(in);
    *entries = thread_database().table.entries_read;

    char *out = nullptr;
    std::size_t out_size = 0;
    std::FILE *stream = open_memstream(&out, &out_size);
    write_dump_stream(stream, "fuzz.dump");
    std::fclose(stream);
    std::string dump(out, out_size);
    std::free(out);
    // The header's third line carries the time; drop the header.
    std::size_t legend = dump.find("#\n# Legend:");
    return legend == std::string::npos ? dump : dump.substr(legend);
}

// The records of a dump, sorted: a reload reads them in the dump's order, so
// entries that share a bucket come back in the other order.
std::vector<std::string> records_of(const std::string &dump)
{
    std::vector<std::string> records;
    std::size_t at = 0;
    while (at < dump.size()) {
        std::size_t end = dump.find('\n', at);
        if (end == std::string::npos)
            end = dump.size();
        std::string line = dump.substr(at, end - at);
        if (!line.empty() && line[0] == '\t' && !records.empty())
            records.back() += "\n" + line;
        else if (!line.empty() && line[0] != '#')
            records.push_back(line);
        at = end + 1;
    }
    std::sort(records.begin(), records.end());
    return records;
}

bool has_overlong_record(const std::string &dump)
{
    std::size_t start = 0;
    while (start < dump.size()) {
        std::size_t next = dump.find("\n", start);
        while (next != std::string::npos && next + 1 < dump.size() && dump[next + 1] == '\t')
            next = dump.find("\n", next + 1);
        if (next == std::string::npos)
            next = dump.size();
        if (next - start >= entry_buffer_size - 1)
            return true;
        start = next + 1;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    progname = "corvane";
    debug_level = 0;
    log_report_stderr(0);
    // Names are asked of a loopback port where nothing listens, never of
    // the machine's name servers.
    resolver_use_servers("127.0.0.1:1");
    make_indexes();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    int first_entries = 0, second_entries = 0;
    // Every other input is read as the configuration checker reads it, past
    // bad symbols and with hints: what it loads is the daemon's all the same.
    reader_warnings = (data[0] & 1) != 0;
    report_hook = reader_warnings ? [](int, report_kind, const char *) {} : nullptr;
    std::string first = load_and_dump(reinterpret_cast<const char *>(data), size, &first_entries);
    reader_warnings = false;
    report_hook = nullptr;
    // Three things in a dump are not meant to load back: the marker of
    // generic data that ends off an option boundary, a hardware address kept
    // under a type that has none (ht given again after ha), and a record
    // longer than the reader's entry buffer.
    if (first.find(" #junk in generic! :") != std::string::npos ||
        first.find(":ha=:") != std::string::npos || has_overlong_record(first)) {
        clear_database();
        return 0;
    }
    std::string second = load_and_dump(first.data(), first.size(), &second_entries);
    if (second_entries != first_entries || records_of(second) != records_of(first)) {
        std::fprintf(stderr, "dump does not load back the same:\n--- first\n%s--- second\n%s",
                     first.c_str(), second.c_str());
        std::abort();
    }
    clear_database();
    return 0;
}
