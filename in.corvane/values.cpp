// Host entries and their shared values: allocation from the thread's
// pools, release, and the field table's checks.

#include "values.h"

#include "database.h"
#include "pool.h"
#include "report.h"
#include "settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// An internal consistency check that stays on in every build type.
[[noreturn]] void check_failed(const char *text, const char *file, int line)
{
    // abort need not flush stdio buffers, so output written before the failure is pushed out
    // first.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s:%d: assertion \"%s\" failed\n", progname, file, line, text);
    std::abort();
}

const hw_type_name hw_type_names[hw_type_name_count] = {
    {"ethernet", 1}, {"ethernet3", 2}, {"ether", 1}, {"ether3", 2},  {"ieee802", 6},
    {"tr", 6},       {"token-ring", 6}, {"pronet", 4}, {"chaos", 5},   {"arcnet", 7},
    {"ax.25", 3},    {"direct", 0},    {"serial", 0}, {"slip", 0},    {"ppp", 0},
};

// Small blocks come from the pools of the thread's database
// (small_block_limit), larger ones from the allocator.
namespace {

// Picks the pool by size rounded up to a multiple of small_block_step. Subtracting 1 keeps an
// exact multiple in its own class, and size 0 shares the first. Null means the block belongs to
// the allocator.
block_pool *pool_for(std::size_t size)
{
    if (size > small_block_limit)
        return nullptr;
    const std::size_t index = size ? (size - 1) / small_block_step : 0;
    block_pool &pool = thread_database().table.small_blocks[index];
    pool.block_size = (index + 1) * small_block_step;
    return &pool;
}

}  // namespace

void *zalloc_or_die(std::size_t size)
{
    block_pool *pool = pool_for(size);
    void *block = pool ? pool_take(*pool) : std::calloc(1, size);
    if (!block)
        fatal_report("malloc() failure -- exiting");
    return block;
}

// The size alone decides between pool and allocator, so it must be the one the block was asked for
// with. A wrong one could hand a pool's block to free.
void release_block(void *block, std::size_t size)
{
    if (block_pool *pool = pool_for(size))
        pool_give(*pool, block);
    else
        std::free(block);
}

// The size is worked out again from addrcount, which therefore must not change after the list is
// made: three addresses give 8 + 12 = 20 octets.
void release_addr_list(in_addr_list *list)
{
    if (list && --list->linkcount == 0)
        release_block(list, sizeof(in_addr_list) + list->addrcount * sizeof(in_addr_t));
}

void release_string(shared_string *string)
{
    if (string && --string->linkcount == 0)
        release_block(string, sizeof(shared_string) + std::strlen(string->text) + 1);
}

void release_bindata(shared_bindata *block)
{
    if (block && --block->linkcount == 0)
        release_block(block, sizeof(shared_bindata) + block->length);
}

void release_host(void *entry)
{
    auto *hostptr = static_cast<host_entry *>(entry);
    if (!hostptr)
        return;
    // Checked before the decrement: an unsigned count of 0 would wrap round and the entry would
    // seem to be still in use.
    CHECK(hostptr->linkcount > 0);
    if (--hostptr->linkcount > 0)
        return;
    release_string(hostptr->host_name);
    release_string(hostptr->template_name);
    release_values(hostptr->values);
    release_block(hostptr, sizeof(host_entry));
}

void release_values(host_values *values)
{
    if (!values || --values->linkcount > 0)
        return;
    // Null pointers are skipped by the release functions: flags are not read.
    for (const host_field &row : host_fields) {
        if (row.string)
            release_string(values->*row.string);
        else if (row.list)
            release_addr_list(values->*row.list);
        else if (row.block)
            release_bindata(values->*row.block);
    }
    release_block(values, sizeof(host_values));
}

// Copies on write: a block with one link is returned as it is, a shared one is duplicated for this
// entry. With three entries on a block, the old one keeps two links and the copy has one. Pointers
// to entry->values taken before the call may no longer be the entry's.
host_values *own_values(host_entry *entry)
{
    host_values *values = entry->values;
    if (values && values->linkcount == 1)
        return values;
    auto *copy = static_cast<host_values *>(zalloc_or_die(sizeof(host_values)));
    if (values) {
        *copy = *values;
        // The struct copy doubled the pointers without counting them. Each shared value needs a
        // link for the copy, or releasing one block would free what the other still uses. A
        // pointer member without a row in host_fields would be missed here and in release_values.
        for (const host_field &row : host_fields) {
            if (row.string && copy->*row.string)
                (copy->*row.string)->linkcount++;
            else if (row.list && copy->*row.list)
                (copy->*row.list)->linkcount++;
            else if (row.block && copy->*row.block)
                (copy->*row.block)->linkcount++;
        }
        release_values(values);
    }
    // Set after the struct copy, which brought the old block's count along.
    copy->linkcount = 1;
    entry->values = copy;
    return copy;
}

shared_string *make_shared_string(const char *text)
{
    // Text beyond 79 characters is cut. The size asked for below matches what release_string
    // computes from strlen.
    std::size_t length = strnlen(text, value_buffer_size - 1);
    auto *string = static_cast<shared_string *>(zalloc_or_die(sizeof(shared_string) + length + 1));
    string->linkcount = 1;
    std::memcpy(string->text, text, length);
    string->text[length] = '\0';
    return string;
}

// Two-letter symbols in strictly ascending order: each one once, and the dump
// writes them alphabetically.
constexpr bool symbols_in_order()
{
    std::size_t count = 0;
    const char *last = "";
    for (const host_field &row : host_fields) {
        if (!is_symbol_row(row))
            continue;
        // A third character or a symbol not above the one before fails the check; equality counts
        // as failure, which rules out duplicates.
        if (row.symbol[2] || std::string_view(row.symbol) <= std::string_view(last))
            return false;
        last = row.symbol;
        count++;
    }
    return count == entry_symbol_count;
}
static_assert(symbols_in_order());
