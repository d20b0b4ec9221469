#pragma once
// The residents' register of the record benchmarks: a module whose fields are the village
// register's, made through the module and field routes, and the rows that fill it.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/sqlite.hpp"
#include "support/loopback.hpp"
#include "support/village.hpp"

namespace bench {

struct RegisterShape {
    bool unique_idcard = true;
    // The select and date fields searchable, each with its own index.
    bool searchable_choices_and_dates = false;
    // The fields to make, by label and in this order; empty: every one of
    // village::Resident::field_labels().
    std::vector<std::string> labels;
    // Labels made plain text fields although the village has choices for them.
    std::vector<std::string> text_labels;
};

struct ResidentsRegister {
    std::int64_t module_id = 0;
    std::vector<std::string> labels;  // the fields made, by label
    std::vector<std::string> keys;    // keys[i] is the field key of labels[i]

    const std::string& key(std::string_view label) const;
    // "/api/modules/{id}" followed by rest.
    std::string path(std::string_view rest = {}) const;
    // The resident's values under the register's keys, empty ones left out.
    nlohmann::json data(const village::Resident& r) const;
};

// Makes the module and its fields through the routes (stand-alone mode, so no login); exits the
// program with a message when a route refuses.
ResidentsRegister create_residents_register(LoopbackClient& client, const std::string& name, const RegisterShape& shape,
                                            const village::Options& options = {});

// The first n residents of a village generated with options (households as many as needed).
std::vector<village::Resident> village_residents(std::size_t n, village::Options options = {});

// Inserts one row per data text into the module through the table's triggers, in one
// transaction or with one commit per row. The connection needs pinyin_index.
void insert_records(sql::Connection& conn, std::int64_t module_id, const std::vector<std::string>& data,
                    bool commit_each_row);

// Leaves the program with the reply when it is not 200.
const Reply& expect_ok(const Reply& reply, std::string_view what);

}  // namespace bench
