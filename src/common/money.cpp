/*
 * Scales to cents, rounds and scales back: 0.125 becomes 12.5, 13, then 0.13.
 */
#include "common/money.hpp"

#include <cmath>

double round_cents(double x) { return std::round(x * 100.0) / 100.0; }
