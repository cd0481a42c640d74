#pragma once
// When a process started, as the kernel tells it in /proc: with the pid, it
// names one process for good, since pids are used again.

#include <sys/types.h>

#include <optional>

// The start of process `pid` in clock ticks after boot (field 22 of
// /proc/PID/stat); nullopt when it cannot be read (no such process).
std::optional<long long> process_start_ticks(pid_t pid);
