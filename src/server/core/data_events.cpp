/*
 * Keeps callbacks in four lists and runs each list synchronously on the caller's thread, passing
 * on the caller's writer.
 */
#include "server/core/data_events.hpp"

#include <utility>

void DataEvents::on_data_replaced(ReplacedStep forget, ReplacedStep resume) {
    // Calling an empty std::function throws, so empty steps are dropped here and the two lists may
    // differ in length.
    if (forget) forget_.push_back(std::move(forget));
    if (resume) resume_.push_back(std::move(resume));
}

void DataEvents::on_module_deleted(ModuleCleanup cleanup) { module_cleanups_.push_back(std::move(cleanup)); }

void DataEvents::on_field_deleted(FieldCleanup cleanup) { field_cleanups_.push_back(std::move(cleanup)); }

void DataEvents::data_replaced_forget(WriteDb& writer) const {
    // A throwing step ends the loop and the exception reaches the caller.
    for (const ReplacedStep& step : forget_) step(writer);
}

void DataEvents::data_replaced_resume(WriteDb& writer) const {
    for (const ReplacedStep& step : resume_) step(writer);
}

void DataEvents::module_deleted(WriteDb& writer, const ModuleDeletion& deletion, DeletionOutcome& outcome) const {
    // Registered A, B, C run as C, B, A, all adding to one outcome.
    for (auto it = module_cleanups_.rbegin(); it != module_cleanups_.rend(); ++it) (*it)(writer, deletion, outcome);
}

void DataEvents::field_deleted(WriteDb& writer, const FieldDeletion& deletion, DeletionOutcome& outcome) const {
    for (auto it = field_cleanups_.rbegin(); it != field_cleanups_.rend(); ++it) (*it)(writer, deletion, outcome);
}
