#pragma once

// Money to cents: round(x × 100) / 100 in binary doubles, halves away from zero.
double round_cents(double x);
