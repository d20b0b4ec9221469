#pragma once
#include <cstdint>

#include "server/core/db_handles.hpp"

struct AppState;

// Registers what the dues subsystem does on the data events: a deleted module's dues rows and
// plots go, and the fund configuration and the dues field bindings that name a deleted module or
// field are cleared.
void register_dues(AppState& state);

// Clears the dues field bindings when they are bound to the module, or when one of the four
// field keys names the field; whether they were. A failed read of the bindings counts as no.
bool unbind_party_dues_module(WriteDb& conn, std::int64_t module_id);
bool unbind_party_dues_field(WriteDb& conn, std::int64_t field_id);
