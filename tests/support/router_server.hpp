#pragma once
// The HTTP layer alone, for tests of the framework: a server on 127.0.0.1 port 0 with the given
// router, guard and options, serving until it goes.
#include "http/server.hpp"

namespace testing_support {

struct RouterServer {
    explicit RouterServer(http::Router router, http::Guard guard = {}, http::ServerOptions options = {})
        : server(std::move(router), std::move(guard), std::move(options)) {
        server.serve(http::bind_listener("127.0.0.1", 0));
    }
    std::uint16_t port() const { return server.port(); }
    http::Server server;
};

}  // namespace testing_support
