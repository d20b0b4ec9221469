#pragma once
#include <chrono>
#include <thread>

namespace testing_support {

// Polls until done() holds or the limit passes, and says whether it held. The limit only ends a
// test whose event never comes, so it is generous: on a loaded two-core machine under the
// sanitizers, a server thread may need seconds to get to what the test waits for.
template <class Done>
bool eventually(Done&& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace testing_support
