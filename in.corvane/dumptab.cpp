#include "dumptab.h"

void write_dump(const char *)
{
}
