#include "database.h"

database_state &thread_database()
{
    static thread_local database_state state;
    return state;
}
