#pragma once
// Synthetic village data shared by the benchmarks and the tests (written with the database work).
