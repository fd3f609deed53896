#include "readfile.h"

void make_indexes()
{
}

void reload_database(int)
{
}
