#pragma once
// Test entry points of the database file: the migration walk stopped part way.
// Production code never includes this header.
#include <vector>

#include "server/core/db_handles.hpp"

// The walk of run_migrations, stopping after last_version has been handled, so that a database
// can be left at an older schema and then upgraded.
std::vector<int> test_run_migrations_through(WriteDb& conn, int last_version);
