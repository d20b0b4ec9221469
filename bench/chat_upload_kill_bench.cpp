// Chat uploads killed with SIGKILL: a server in a child process takes an upload of a large file
// and is killed in the middle of it, then started again on the same data folder. A third of the
// kills come at a random moment of the upload, a third as soon as a file appears in chat-files
// under a pending name (the file is there, its row not yet), a third as soon as the upload's row
// is committed (the file may still be under its pending name). After each start, every file in
// chat-files must be named by a row and every row's file must be there, whole.
//
//   chat_upload_kill_bench [kills] [MiB]   (defaults 30 and 80)
//   chat_upload_kill_bench --serve DIR     (the child)
//
// Prints one line per kill (when it came, what it left before the start, what the start left)
// and the totals: files without a row and rows without their whole file after the starts.
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "common/sqlite.hpp"
#include "support/child_server.hpp"
#include "support/loopback.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view pending_prefix = ".velmora-pending-";

enum class Mode { random, at_pending, at_row };
constexpr const char* mode_names[] = {"at random", "at pending", "at row"};

// The bytes of upload n, different for every n.
std::string content(int n, std::size_t size) {
    std::string s(size, '\0');
    std::uint64_t x = 0x9E3779B97F4A7C15ull * static_cast<std::uint64_t>(n + 1);
    for (std::size_t i = 0; i < size; i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (std::size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(x >> (8 * k));
    }
    return s;
}

std::string read_whole(const fs::path& p) {
    std::FILE* f = std::fopen(p.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[1 << 16];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    std::fclose(f);
    return out;
}

// stored name -> original name, size
std::map<std::string, std::pair<std::string, std::int64_t>> rows_of(const fs::path& data) {
    std::map<std::string, std::pair<std::string, std::int64_t>> rows;
    sql::Connection db = sql::Connection::open(data / "data.db");
    db.busy_timeout(30000);
    for (sql::Statement st = db.query("SELECT stored_name, original_name, size FROM chat_files"); st.step();)
        rows[st.text(0)] = {st.text(1), st.i64(2)};
    return rows;
}

// What a kill left of upload `name` before the next start.
std::string left_before_start(const fs::path& data, const std::string& name) {
    bool row = false;
    std::string stored;
    for (const auto& [s, r] : rows_of(data))
        if (r.first == name) row = true, stored = s;
    bool pending = false, placed = false;
    std::error_code ec;
    for (fs::directory_iterator it(data / "chat-files", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string f = it->path().filename().string();
        if (f.ends_with("_" + name)) (f.starts_with(pending_prefix) ? pending : placed) = true;
    }
    if (placed && row) return "done";
    if (pending && row) return "row, file pending";
    if (pending) return "pending file, no row";
    if (placed) return "FILE WITHOUT ROW";
    if (row) return "ROW WITHOUT FILE";
    return "nothing in chat-files";
}

struct Check {
    int files_without_row = 0;
    int rows_without_whole_file = 0;
};

// After a start: the invariant, then everything removed for the next round.
Check check_and_clear(const fs::path& data, std::size_t size) {
    Check c;
    auto rows = rows_of(data);
    std::error_code ec;
    for (fs::directory_iterator it(data / "chat-files", ec), end; !ec && it != end; it.increment(ec))
        if (!rows.count(it->path().filename().string())) ++c.files_without_row;
    for (const auto& [stored, row] : rows) {
        const int n = std::atoi(row.first.c_str() + 1);  // "k<n>.bin"
        const std::string bytes = read_whole(data / "chat-files" / stored);
        if (static_cast<std::int64_t>(bytes.size()) != row.second || bytes != content(n, size)) ++c.rows_without_whole_file;
    }
    sql::Connection db = sql::Connection::open(data / "data.db");
    db.busy_timeout(30000);
    db.exec("DELETE FROM chat_files");
    for (const auto& [stored, row] : rows) fs::remove(data / "chat-files" / stored, ec);
    return c;
}

bool pending_there(const fs::path& dir) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(pending_prefix)) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return bench::serve_child(argv[2]);
    const int kills = argc > 1 ? std::atoi(argv[1]) : 30;
    const std::size_t size = static_cast<std::size_t>(argc > 2 ? std::atoi(argv[2]) : 80) << 20;
    std::printf("%s\n", bench::machine_line().c_str());

    bench::ScratchDir root;
    const fs::path data = root.path() / "data";
    double upload_ms = 0;
    {
        bench::ChildServer child(root.path());
        bench::LoopbackClient client(child.port());
        const std::string body = content(-1, size);
        auto t = bench::Clock::now();
        bench::Reply r = client.request("PUT", "/api/chat/upload?name=warm.bin", body, "application/octet-stream");
        upload_ms = bench::ms_since(t);
        std::printf("one upload of %zu MiB: %.0f ms (status %u)\n", size >> 20, upload_ms, r.status);
        ::kill(child.pid(), SIGKILL);
    }
    {
        bench::ChildServer child(root.path());
        check_and_clear(data, size);
    }

    std::mt19937 random(20250314);
    Check total;
    std::map<std::string, int> states;
    for (int n = 0; n < kills; ++n) {
        const Mode mode = static_cast<Mode>(n % 3);
        std::string name = "k";
        name += std::to_string(n) + ".bin";
        const std::string body = content(n, size);
        double killed_at = 0;
        {
            bench::ChildServer child(root.path());
            std::atomic<bool> replied{false};
            std::thread upload([&] {
                try {
                    bench::LoopbackClient client(child.port());
                    client.request("PUT", "/api/chat/upload?name=" + name, body, "application/octet-stream");
                    replied = true;
                } catch (const std::exception&) {
                }
            });
            auto t = bench::Clock::now();
            auto waiting = [&] { return !replied && bench::ms_since(t) < 10 * upload_ms; };
            if (mode != Mode::random) {
                while (!pending_there(data / "chat-files") && waiting()) {
                }
            }
            if (mode == Mode::at_row) {
                sql::Connection db = sql::Connection::open(data / "data.db", SQLITE_OPEN_READONLY);
                db.busy_timeout(30000);
                while (!db.one<std::int64_t>("SELECT 1 FROM chat_files WHERE original_name = ?1", name) && waiting()) {
                }
            }
            if (mode == Mode::random) {
                std::uniform_real_distribution<double> when(0, 1.1 * upload_ms);
                std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(when(random)));
            }
            killed_at = bench::ms_since(t);
            ::kill(child.pid(), SIGKILL);
            upload.join();
        }
        const std::string left = left_before_start(data, name);
        ++states[left];
        Check c;
        {
            bench::ChildServer child(root.path());  // the start after the kill
            c = check_and_clear(data, size);
        }
        total.files_without_row += c.files_without_row;
        total.rows_without_whole_file += c.rows_without_whole_file;
        std::printf("kill %2d %-10s at %6.0f ms: before the start %-22s after it: files without row %d, rows without "
                    "whole file %d\n",
                    n, mode_names[n % 3], killed_at, left.c_str(), c.files_without_row,
                    c.rows_without_whole_file);
    }
    std::printf("\n%d kills; left before the start:", kills);
    for (const auto& [state, count] : states) std::printf(" %s %d;", state.c_str(), count);
    std::printf("\nafter the starts: files without row %d, rows without whole file %d\n", total.files_without_row,
                total.rows_without_whole_file);
    return 0;
}
