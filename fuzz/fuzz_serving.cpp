// The service loop's own paths, driven by a script per input (the commands
// of fuzz_script.h): batches, the reply queue, requests parked for their
// names and the passing of time that expires them.
#include "fuzz_script.h"

#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_script::set_up();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    fuzz_script::script_reader in{data, size};
    fuzz_script::start_input();
    std::uint8_t command;
    while (in.next(&command))
        fuzz_script::serving_step(command % fuzz_script::serving_commands, in);
    fuzz_script::end_input();
    return 0;
}
