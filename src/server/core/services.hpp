#pragma once
#include <memory>
#include <mutex>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

// The objects that subsystems keep per server state (their caches, the chat hub), held by the
// core without knowing their types. Each is made with its default constructor on first use and
// lives as long as the state; the reference stays valid all that time. Every server state has
// its own, so several servers in one process share nothing.
//
// A subsystem reaches its object through an accessor of its own, e.g.
//   RecordTotalsCache& record_totals(AppState& state) { return state.services.get<RecordTotalsCache>(); }
// The mutex guards the lookup only; the object guards itself.
class StateServices {
public:
    StateServices() = default;
    StateServices(const StateServices&) = delete;
    StateServices& operator=(const StateServices&) = delete;

    template <class T>
    T& get() {
        std::lock_guard lock(mutex_);
        std::shared_ptr<void>& slot = items_[std::type_index(typeid(T))];
        if (!slot) slot = std::make_shared<T>();
        return *static_cast<T*>(slot.get());
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> items_;
};
