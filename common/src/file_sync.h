#pragma once

// Putting what was written on the disk itself, so that a power cut right after does not take it:
// a file's data, and the folder entry that names a file made in it.

#include <expected>
#include <filesystem>
#include <system_error>

/// Waits until the data of the open file `fd`, and the size that reaches it, are on the disk.
std::expected<void, std::error_code> sync_file_data(int fd);

/// Waits until the entries of `directory` (a file created or renamed in it) are on the disk.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& directory);
