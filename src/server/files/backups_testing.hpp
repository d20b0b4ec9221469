#pragma once
// Test entry points of the backups: a stand-in for the step that writes a backup file, and a
// step run right after a restore's copy.
// Production code never includes this header.
#include <filesystem>
#include <functional>

#include "server/core/db_handles.hpp"

// Replaces the VACUUM INTO of write_backup (given the connection and the temporary target) while
// the guard lives, e.g. to make it fail. Not thread-safe against running backups.
using TestBackupWriterHook = std::function<void(ReadDb&, const std::filesystem::path&)>;
class UseTestBackupWriterHook {
public:
    explicit UseTestBackupWriterHook(TestBackupWriterHook hook);
    ~UseTestBackupWriterHook();
    UseTestBackupWriterHook(const UseTestBackupWriterHook&) = delete;
    UseTestBackupWriterHook& operator=(const UseTestBackupWriterHook&) = delete;

private:
    TestBackupWriterHook previous_;
};

// Runs `hook` in every restore right after its copy, before anything else the restore does, while
// the guard lives: a hook that throws stops the restore there, as a kill would. Not thread-safe
// against running restores.
class UseTestRestoreCopiedHook {
public:
    explicit UseTestRestoreCopiedHook(std::function<void()> hook);
    ~UseTestRestoreCopiedHook();
    UseTestRestoreCopiedHook(const UseTestRestoreCopiedHook&) = delete;
    UseTestRestoreCopiedHook& operator=(const UseTestRestoreCopiedHook&) = delete;

private:
    std::function<void()> previous_;
};
