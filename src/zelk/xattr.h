// Extended attributes of a file as a whole: read all of them into an ordered map
// and set them from one, skipping (and warning about) single bad attributes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk::xattr {

// Name -> value pairs in the order the system lists the names.
using XattrMap = std::vector<std::pair<Bytes, Bytes>>;

// All attributes of a path (links followed only with follow_symlinks). An unsupported
// file system (ENOTSUP, EPERM) gives an empty map; an attribute that vanished is skipped
// silently, one that cannot be read is skipped with a warning. Other listing errors throw OSError.
XattrMap get_all(const std::string& path, bool follow_symlinks = false);
XattrMap get_all(int fd);
// As get_all(fd), but an attribute that cannot be read throws OSError instead of a warning.
XattrMap get_all_strict(int fd);
// Sets each attribute in order; returns true when at least one failed (each logged as a warning).
bool set_all(const std::string& path, const XattrMap& xattrs, bool follow_symlinks = false);
bool set_all(int fd, const XattrMap& xattrs);

// True for "system.posix_acl_access" and "system.posix_acl_default", the attributes in which
// the kernel keeps a file's ACLs. Items carry ACLs only as their acl_access/acl_default texts,
// so these two are never stored, shown or set as extended attributes.
bool is_acl_attribute(std::string_view name);

// Test-only: also hands the text of every warning to `sink` (empty: none).
void set_warning_sink_for_tests(std::function<void(const std::string&)> sink);

}  // namespace zelk::xattr
