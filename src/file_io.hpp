#pragma once
// Whole reads and writes on a descriptor, and an exclusive flock with a wait
// bound: the one loop of each that every reader and writer uses. Each
// retries on EINTR and reports a failure as false (or ReadAll::failed) with
// errno set.

#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

// Writes all of `data`; a write that makes no progress fails with EIO.
bool write_all(int fd, std::string_view data);

// Copies `from` from its current position to its end onto `to`.
bool copy_all(int from, int to);

enum class ReadAll { done, too_large, failed };
// Whether the bytes read may hold a secret: each buffer they pass through is
// wiped, and `out` too when the read fails.
enum class Wipe { no, yes };

// The whole of `fd` from its start (pread: the position is left alone), into
// `out`. More than `limit` bytes: too_large, and `out` holds no part of it.
ReadAll read_all(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max(),
                 Wipe wipe = Wipe::no);

// An exclusive flock on `fd`, waiting up to `wait_ms` for another holder to
// let go (0: not at all); errno EWOULDBLOCK when it is still held.
bool lock_exclusive(int fd, int wait_ms);
