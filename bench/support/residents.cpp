#include "support/residents.hpp"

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
    if (!village::field_choices(label).empty()) return "select";
    return "text";
}

}  // namespace

const Reply& expect_ok(const Reply& reply, std::string_view what) {
    if (reply.status != 200) {
        std::fprintf(stderr, "%.*s answered %u: %s\n", static_cast<int>(what.size()), what.data(), reply.status,
                     reply.body.c_str());
        std::exit(1);
    }
    return reply;
}

const std::string& ResidentsRegister::key(std::string_view label) const {
    const auto& labels = village::Resident::field_labels();
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (labels[i] == label) return keys.at(i);
    throw std::out_of_range("no field " + std::string(label));
}

std::string ResidentsRegister::path(std::string_view rest) const {
    return "/api/modules/" + std::to_string(module_id) + std::string(rest);
}

nlohmann::json ResidentsRegister::data(const village::Resident& r) const {
    nlohmann::json out = nlohmann::json::object();
    auto values = r.fields();
    for (std::size_t i = 0; i < values.size(); ++i)
        if (!values[i].second.empty()) out[keys.at(i)] = values[i].second;
    return out;
}

ResidentsRegister create_residents_register(LoopbackClient& client, const std::string& name, const RegisterShape& shape,
                                            const village::Options& options) {
    ResidentsRegister reg;
    auto module = nlohmann::json::parse(expect_ok(client.request("POST", "/api/modules", nlohmann::json{{"name", name}}.dump()),
                                                  "POST /api/modules")
                                            .body);
    reg.module_id = module["module"]["id"].get<std::int64_t>();
    for (const std::string& label : village::Resident::field_labels()) {
        const std::string type = field_type_of(label);
        nlohmann::json body = {{"name", label}, {"fieldType", type}, {"showInList", true}};
        if (type == "select") body["options"] = village::field_choices(label, options);
        if (type == "idcard" && shape.unique_idcard) body["isUnique"] = true;
        if ((type == "select" || type == "date") && shape.searchable_choices_and_dates) body["searchable"] = true;
        auto field = nlohmann::json::parse(expect_ok(client.request("POST", reg.path("/fields"), body.dump()), "POST fields").body);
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
    if (commit_each_row) {
        insert_all();
        return;
    }
    sql::Transaction tx(conn);
    insert_all();
    tx.commit();
}

}  // namespace bench
