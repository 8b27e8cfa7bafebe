// POSIX services of the platform layer: process liveness, terminal width of text,
// the last error number, and user/group lookups (cached for the life of the process).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::platform {

// False only when the identity belongs to this host and no such process exists.
bool process_alive(std::string_view host, pid_t pid, int thread);
// Whether a local process with that pid exists (a process we may not signal counts).
bool local_pid_alive(pid_t pid);
// Terminal cells the text occupies (2 for East Asian wide characters); texts with
// unprintable characters or invalid bytes count one cell per character.
int swidth(std::string_view text);
// Name of the user the program runs as (its uid in decimal when it has no name).
std::string getosusername();

// Name of the user/group, or no value when the id has no name.
std::optional<std::string> uid2user(uid_t uid);
std::optional<std::string> gid2group(gid_t gid);
// Whether `name` could name an account: 1 to kMaxAccountName bytes, no NUL. Nothing else is
// ever handed to the name services (some abort the process on a name of megabytes).
constexpr size_t kMaxAccountName = 256;
bool is_account_name(std::string_view name);
// Id of the named user/group, or no value for an unknown or absent name (and for a name
// that is no account name: such names count as unknown).
std::optional<uid_t> user2uid(const std::optional<std::string>& name);
std::optional<gid_t> group2gid(const std::optional<std::string>& name);
// Test-only: forget the cached lookups.
void clear_user_group_caches();

}  // namespace zelk::platform
