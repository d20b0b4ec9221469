#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/core/data_events.hpp"
#include "server/core/services.hpp"
#include "server/core/state.hpp"

namespace data_events_test {

namespace {

struct Counter {
    int value = 0;
};

}  // namespace

TEST(StateServices, OneObjectPerTypeAndState) {
    AppState a, b;
    a.services.get<Counter>().value = 5;
    EXPECT_EQ(a.services.get<Counter>().value, 5);
    EXPECT_EQ(&a.services.get<Counter>(), &a.services.get<Counter>());
    // Another server in the same process has its own.
    EXPECT_EQ(b.services.get<Counter>().value, 0);
    EXPECT_NE(&a.services.get<Counter>(), &b.services.get<Counter>());
    // Another type is another object.
    EXPECT_EQ(a.services.get<std::string>(), "");
}

TEST(DataEvents, StepsRunInTheirOrder) {
    auto db = WriteDb(sql::Connection::open(":memory:"));
    std::vector<std::string> ran;
    DataEvents events;
    // Registered lowest layer first, as start_server does.
    for (std::string layer : {"records", "work", "dues"}) {
        events.on_data_replaced([&ran, layer](sql::Connection&) { ran.push_back("forget " + layer); },
                                [&ran, layer](sql::Connection&) { ran.push_back("resume " + layer); });
        events.on_module_deleted([&ran, layer](sql::Connection&, const ModuleDeletion& d, DeletionOutcome& out) {
            ran.push_back("module " + std::to_string(d.module_id) + " " + layer);
            out.counts[layer] = d.module_id;
        });
        events.on_field_deleted([&ran, layer](sql::Connection&, const FieldDeletion& d, DeletionOutcome& out) {
            ran.push_back("field " + d.key + " " + layer);
            out.reply[layer] = true;
        });
    }
    events.on_data_replaced({}, {});  // empty steps are skipped

    events.data_replaced_forget(db);
    events.data_replaced_resume(db);
    DeletionOutcome module_out;
    events.module_deleted(db, ModuleDeletion{7}, module_out);
    DeletionOutcome field_out;
    events.field_deleted(db, FieldDeletion{7, 3, "f3", "now"}, field_out);

    // Restore steps in registration order; clean-ups from the top layer down, since the rows of
    // a higher layer may refer to those of a lower one.
    EXPECT_EQ(ran, (std::vector<std::string>{"forget records", "forget work", "forget dues", "resume records",
                                             "resume work", "resume dues", "module 7 dues", "module 7 work",
                                             "module 7 records", "field f3 dues", "field f3 work", "field f3 records"}));
    EXPECT_EQ(module_out.count("work"), 7);
    EXPECT_EQ(module_out.count("nobody"), 0);
    EXPECT_EQ(field_out.reply, (nlohmann::json{{"dues", true}, {"records", true}, {"work", true}}));
}

}  // namespace data_events_test
