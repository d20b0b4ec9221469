#pragma once
// What the read pool's tests and the log's tests share: a residents' register to read and write,
// and a read held open at the end of its scope.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/core/db.hpp"
#include "support/loopback.hpp"
#include "support/residents.hpp"
#include "support/test_server.hpp"

namespace read_pool_support {

using nlohmann::json;
using testing_support::body_of;
using testing_support::HttpClient;
using testing_support::TestServer;
using namespace std::chrono_literals;

// How long a test waits for something that may take seconds on a loaded machine.
inline constexpr auto generous = 60s;

// A residents' register made through the module and field routes, and residents to fill it.
struct Village {
    explicit Village(TestServer& server, const std::string& name = "村民花名册", std::size_t residents = 200)
        : server(server), people(bench::village_residents(residents)) {
        bench::LoopbackClient client(server.port());
        reg = bench::create_residents_register(client, name, {});
    }
    TestServer& server;
    bench::ResidentsRegister reg;
    std::vector<village::Resident> people;
    std::size_t next = 0;

    json next_data() { return reg.data(people.at(next++)); }
    std::int64_t create(HttpClient& client) {
        auto r = client.request("POST", reg.path("/records"), {{"Content-Type", "application/json"}},
                                json{{"data", next_data()}}.dump());
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r)["id"].get<std::int64_t>();
    }
    void bulk(std::size_t n) {
        json rows = json::array();
        for (std::size_t i = 0; i < n; ++i) rows.push_back(next_data());
        auto r = server.call_json("POST", reg.path("/records/bulk"), json{{"rows", rows}});
        ASSERT_EQ(r.status, 200u) << r.body;
    }
    json list(HttpClient& client, const std::string& query = "?pageSize=1000") {
        auto r = client.get(reg.path("/records" + query));
        EXPECT_EQ(r.status, 200u) << r.body;
        return body_of(r);
    }
    std::int64_t total(HttpClient& client) { return list(client, "?pageSize=1")["total"].get<std::int64_t>(); }
    // The list filtered on 性别, whose counts the filtered totals cache keeps for its next pages.
    std::string filtered_query(const std::string& gender) const {
        const json filter = {{reg.key("性别"), {{"value", gender}}}};
        return "?pageSize=1&filters=" + bench::url_encode(filter.dump());
    }
    std::int64_t filtered_total(HttpClient& client, const std::string& gender) {
        return list(client, filtered_query(gender))["total"].get<std::int64_t>();
    }
    // How many of the first n residents are of that gender.
    std::int64_t of_gender(std::size_t n, const std::string& gender) const {
        std::int64_t count = 0;
        for (std::size_t i = 0; i < n; ++i) count += people.at(i).gender == gender;
        return count;
    }
};

// A one-shot gate for the read-scope hook: the first read scope that ends after arm() stops
// there, its read transaction open, until release().
struct HeldRead {
    std::mutex m;
    std::condition_variable cv;
    bool armed = false, holding = false, released = false;
    std::int64_t seen_before = -1, seen_after = -1;  // live records in the held snapshot

    void hook(sql::Connection& conn) {
        std::unique_lock lock(m);
        if (!armed) return;
        armed = false;
        seen_before = conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL").value_or(-1);
        holding = true;
        cv.notify_all();
        cv.wait_for(lock, generous, [&] { return released; });
        seen_after = conn.one<std::int64_t>("SELECT COUNT(*) FROM module_records WHERE deleted_at IS NULL").value_or(-1);
        holding = false;
    }
    void arm() {
        std::lock_guard lock(m);
        armed = true;
    }
    bool wait_until_holding() {
        std::unique_lock lock(m);
        return cv.wait_for(lock, generous, [&] { return holding; });
    }
    bool still_holding() {
        std::lock_guard lock(m);
        return holding;
    }
    void release() {
        std::lock_guard lock(m);
        released = true;
        cv.notify_all();
    }
};

// A list read on a client of its own, whose first read scope to end `held` holds until released;
// the thread is joined however the test ends.
inline std::jthread held_list_read(TestServer& server, const Village& v, HeldRead& held) {
    held.arm();
    return std::jthread([&server, path = v.reg.path("/records")] {
        HttpClient slow(server.port());
        EXPECT_EQ(slow.get(path).status, 200u);
    });
}

}  // namespace read_pool_support
