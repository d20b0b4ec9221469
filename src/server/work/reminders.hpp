#pragma once
// Reminder rules and the due-date todo list. An administrator marks a date field of a module for
// reminders, with how many days ahead to look; every signed-in user's todo list then shows the
// live records of the modules they may view whose date in such a field lies between 30 days ago
// and the rule's days ahead.
#include <cstdint>

#include "http/decode.hpp"

struct AppState;

// How far back the todo list looks, in days.
inline constexpr std::int64_t TODO_DAYS_BACK = 30;
// Rows one rule contributes at most, and items the list keeps at most.
inline constexpr std::int64_t TODO_ROWS_PER_RULE = 300;
inline constexpr std::size_t TODO_MAX_ITEMS = 200;

struct ReminderRuleReq {
    std::int64_t field_id = 0;
    std::int64_t days_before = 0;
    bool enabled = false;
    static auto describe() {
        return http::record("RuleReq", http::req("fieldId", &ReminderRuleReq::field_id),
                            http::req("daysBefore", &ReminderRuleReq::days_before),
                            http::req("enabled", &ReminderRuleReq::enabled));
    }
};

// GET /api/modules/{id}/reminders (administrators)
http::Response list_module_reminders(AppState& state, http::Request& req);
// POST /api/reminders (administrators): stores the rule of one date field, keeping created_at
http::Response upsert_reminder_rule(AppState& state, http::Request& req);
// DELETE /api/reminders/{fieldId} (administrators)
http::Response delete_reminder_rule(AppState& state, http::Request& req);
// GET /api/todos (every signed-in user)
http::Response list_todos(AppState& state, http::Request& req);
