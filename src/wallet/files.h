#pragma once

// File helpers for secrets and user data: atomic replace with owner-only
// permissions, bounded reads, private directories.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tessaron::wallet {

// Writes content to path through a temporary file in the same folder: write,
// fsync, rename over path, fsync the folder. A crash leaves either the old file
// or the new one, never a torn one. The file gets `mode` (default 0600).
// Throws std::system_error on failure (the temporary file is removed).
void write_file_atomic(const std::string& path, std::string_view content, mode_t mode = 0600);

// Removes the temporary files that write_file_atomic leaves behind when the
// process dies mid-write: in the folder of `path`, the files named
// "." + its file name + ".tmp." + six characters whose last change is older
// than `min_age` (a younger one may be a write in progress in another
// process). Returns how many were removed; failures are skipped.
std::size_t remove_stale_temporaries(const std::string& path,
                                     std::chrono::seconds min_age = std::chrono::seconds(60));

// Reads the whole regular file; throws std::system_error when it cannot be
// opened or read, std::runtime_error when it is larger than max_bytes.
std::string read_file_bounded(const std::string& path, std::size_t max_bytes);

// Creates dir and any missing parents; folders it creates get `mode`
// (default 0700). Existing folders are left as they are. Throws
// std::filesystem::filesystem_error on failure and for an empty path.
void create_directories_private(const std::string& dir, mode_t mode = 0700);

}  // namespace tessaron::wallet
