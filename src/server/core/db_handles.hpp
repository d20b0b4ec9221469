#pragma once
#include <utility>

#include "common/sqlite.hpp"

// The two kinds of handle the server's code is given. A function that only reads takes a ReadDb&
// (a connection of the read pool, or the write connection, since a write may need to read first);
// a function that writes, or reads to decide a write, takes a WriteDb&, which only the holder of
// the write connection has. Whether a function may write is read from its signature, and the
// compiler refuses a pool connection where a write is meant. Both are plain connections
// underneath; a connection of the read pool also has PRAGMA query_only on.
class ReadDb : public sql::Connection {
public:
    ReadDb() = default;
    explicit ReadDb(sql::Connection&& conn) noexcept : sql::Connection(std::move(conn)) {}
};

class WriteDb : public ReadDb {
public:
    WriteDb() = default;
    explicit WriteDb(sql::Connection&& conn) noexcept : ReadDb(std::move(conn)) {}
};
