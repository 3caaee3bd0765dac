#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>

/// Another local user of the machine: the unprivileged "nobody".
inline constexpr uid_t kOtherUid = 65534;
inline constexpr gid_t kOtherGid = 65534;

/// Runs `work` in a forked child as the other user (no supplementary groups); the child's exit
/// status is what `work` returns. None when this process cannot switch users (it is not root).
std::optional<int> run_as_other_user(const std::function<int()>& work);

/// True when this process can act as the other user (it runs as root).
bool other_user_available();

/// True when the other user can open the file for reading.
bool other_user_can_read(const std::filesystem::path& path);

/// Makes `root / name`, a directory that every user may create files in and only their owner may
/// remove, as /tmp is (mode 1777); `root` and the directories between are opened for passing
/// through.
std::filesystem::path make_shared_directory(const std::filesystem::path& root,
                                            const std::filesystem::path& name);
