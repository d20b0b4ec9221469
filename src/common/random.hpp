#pragma once
#include <string>

// 32 lower-case hexadecimal characters from 16 cryptographically random bytes.
std::string random_token();
