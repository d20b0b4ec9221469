#pragma once
// Response compression: gzip, or deflate in its zlib wrapper, as the request accepts.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace http {

enum class Encoding { gzip, deflate };

std::string_view encoding_name(Encoding e);

// The encoding an Accept-Encoding value prefers among gzip and deflate: the highest q-value above
// zero, gzip on a tie; nullopt when neither is accepted.
std::optional<Encoding> preferred_encoding(std::string_view accept_encoding);

// Whether a reply of `size` bytes may be compressed: not below 32 bytes, not for
// application/grpc (but application/grpc-web), image/* (but image/svg+xml) and text/event-stream,
// and not when it already has Content-Encoding or Content-Range.
bool compressible(const Response& res, std::uint64_t size);

// Compresses a whole buffer.
std::string compress(std::string_view data, Encoding e);

// Compresses a stream slice by slice.
class Compressor {
public:
    explicit Compressor(Encoding e);
    ~Compressor();
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    // Appends the compressed form of data to out; `last` ends the stream.
    void feed(std::string_view data, bool last, std::string& out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace http
