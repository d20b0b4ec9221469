#pragma once
// The search over every register at once.
#include "http/request.hpp"

struct AppState;

// GET /api/search
http::Response global_search(AppState& state, http::Request& req);
