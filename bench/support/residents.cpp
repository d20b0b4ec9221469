/*
 * Builds the register that the record benchmarks work on and fills it. The module and its fields
 * are created by HTTP requests, and the field keys in the replies are kept beside the labels, so
 * that a resident's values can later be written as JSON under the server's own keys. The rows
 * themselves bypass HTTP and go into the database by SQL, so the register has to exist, with its
 * module id known, before they are inserted.
 */
#include "support/residents.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "common/time.hpp"

namespace bench {
namespace {

const char* field_type_of(std::string_view label) {
    if (label == "身份证号") return "idcard";
    if (label == "出生日期" || label == "登记日期") return "date";
    if (label == "联系电话") return "phone";
    if (label == "家庭住址") return "address";
    // Asked with default options, since only whether choices exist matters here, not which ones.
    if (!village::field_choices(label).empty()) return "select";
    return "text";
}

}  // namespace

// Hands back the very reference it was given, without a copy. When the reply is a temporary, as in
// the calls below, the result has to be used within the same full expression.
const Reply& expect_ok(const Reply& reply, std::string_view what) {
    if (reply.status != 200) {
        std::fprintf(stderr, "%.*s answered %u: %s\n", static_cast<int>(what.size()), what.data(), reply.status,
                     reply.body.c_str());
        std::exit(1);
    }
    return reply;
}

const std::string& ResidentsRegister::key(std::string_view label) const {
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == label) return keys.at(i);
    throw std::out_of_range("no field " + std::string(label));
}

std::string ResidentsRegister::path(std::string_view rest) const {
    return "/api/modules/" + std::to_string(module_id) + std::string(rest);
}

nlohmann::json ResidentsRegister::data(const village::Resident& r) const {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [label, value] : r.fields()) {
        if (value.empty()) continue;
        // A register made with fewer labels has no key for the others, so their values are
        // dropped.
        auto it = std::find(labels.begin(), labels.end(), label);
        if (it != labels.end()) out[keys.at(static_cast<std::size_t>(it - labels.begin()))] = value;
    }
    return out;
}

ResidentsRegister create_residents_register(LoopbackClient& client, const std::string& name, const RegisterShape& shape,
                                            const village::Options& options) {
    ResidentsRegister reg;
    auto module = nlohmann::json::parse(expect_ok(client.request("POST", "/api/modules", nlohmann::json{{"name", name}}.dump()),
                                                  "POST /api/modules")
                                            .body);
    reg.module_id = module["module"]["id"].get<std::int64_t>();
    reg.labels = shape.labels.empty() ? village::Resident::field_labels() : shape.labels;
    for (const std::string& label : reg.labels) {
        const bool as_text = std::find(shape.text_labels.begin(), shape.text_labels.end(), label) != shape.text_labels.end();
        const std::string type = as_text ? "text" : field_type_of(label);
        nlohmann::json body = {{"name", label}, {"fieldType", type}, {"showInList", true}};
        if (type == "select") body["options"] = village::field_choices(label, options);
        if (type == "idcard" && shape.unique_idcard) body["isUnique"] = true;
        if ((type == "select" || type == "date") && shape.searchable_choices_and_dates) body["searchable"] = true;
        auto field = nlohmann::json::parse(expect_ok(client.request("POST", reg.path("/fields"), body.dump()), "POST fields").body);
        // Keys are appended in label order, which keeps keys[i] paired with labels[i].
        reg.keys.push_back(field["field"]["fieldKey"].get<std::string>());
    }
    return reg;
}

std::vector<village::Resident> village_residents(std::size_t n, village::Options options) {
    village::Generator generator(options);
    std::vector<village::Resident> out;
    out.reserve(n);
    while (out.size() < n)
        for (auto& r : generator.household().residents) {
            // Households come whole, so the last one is cut short once n residents are reached.
            if (out.size() == n) break;
            out.push_back(std::move(r));
        }
    return out;
}

void insert_records(sql::Connection& conn, std::int64_t module_id, const std::vector<std::string>& data,
                    bool commit_each_row) {
    const std::string now = now_timestamp();
    auto insert_all = [&] {
        for (const auto& d : data)
            conn.exec("INSERT INTO module_records (module_id, data, created_at, updated_at) VALUES (?1, ?2, ?3, ?3)", module_id,
                      d, now);
    };
    // Outside a transaction SQLite commits each INSERT by itself, so this mode needs a connection
    // with no transaction open.
    if (commit_each_row) {
        insert_all();
        return;
    }
    sql::Transaction tx(conn);
    insert_all();
    tx.commit();
}

}  // namespace bench
