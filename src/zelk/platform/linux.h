// Linux services of the platform layer: extended attributes through the system calls
// (sharing one growing buffer), ACLs through libacl in their long text form with
// numeric ids, and inode flags mapped to BSD-style flag bits through one fixed table.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk::platform {

constexpr std::string_view OS_API_VERSION = "1.2_05";

// Upper limit and initial size of the shared extended-attribute buffer.
constexpr size_t XATTR_BUFFER_INITIAL = 4096;
constexpr size_t XATTR_BUFFER_LIMIT = 16777216;
// Current size of the shared buffer (it only grows).
size_t xattr_buffer_size();
// Test-only: set the shared buffer to `size` bytes.
void reset_xattr_buffer(size_t size = XATTR_BUFFER_INITIAL);

// Names of the attributes of a path (links not followed unless `follow`) or descriptor.
// Throws OSError with the path or "<FD n>"; a result over the buffer limit raises
// the buffer's limit error.
std::vector<Bytes> listxattr(const std::string& path, bool follow = false);
std::vector<Bytes> listxattr(int fd);
// The value; OSError with enoattr() when the attribute does not exist.
Bytes getxattr(const std::string& path, const Bytes& name, bool follow = false);
Bytes getxattr(int fd, const Bytes& name);
// Sets the value (a single call); OSError on failure (E2BIG, ENOSPC expected).
void setxattr(const std::string& path, const Bytes& name, const Bytes& value, bool follow = false);
void setxattr(int fd, const Bytes& name, const Bytes& value);

// Splits names each followed by a NUL byte (the empty piece after the last NUL is dropped).
std::vector<Bytes> split_string0(std::string_view buf);
// Splits names each preceded by a one-byte length.
std::vector<Bytes> split_lstring(std::string_view buf);

// Item keys for ACL texts.
using AclMap = std::map<std::string, Bytes>;
// Stores "acl_access" (when the ACL says more than the mode bits) and "acl_default"
// (directories with a default ACL) into `item`. Symbolic links have none. With numeric_ids
// the texts carry only numeric ids. Throws OSError except where the file system has no ACLs.
void acl_get(const std::string& path, AclMap& item, const struct ::stat& st, bool numeric_ids,
             std::optional<int> fd = std::nullopt);
// True when the open file certainly has no access ACL (its attribute is absent), so that
// acl_get would store none for a file that is not a directory.
bool no_access_acl(int fd);
// Restores the ACLs from "acl_access"/"acl_default" in `item`; names are mapped to local ids
// unless numeric_ids (then the stored ids are used). Throws OSError.
void acl_set(const std::string& path, const AclMap& item, bool numeric_ids, std::optional<int> fd = std::nullopt);

// BSD-style flag bits (the values of st_flags) that Linux inode flags map to.
constexpr uint32_t UF_NODUMP = 0x00000001;
constexpr uint32_t UF_IMMUTABLE = 0x00000002;
constexpr uint32_t UF_APPEND = 0x00000004;
constexpr uint32_t UF_COMPRESSED = 0x00000020;
constexpr uint32_t SF_IMMUTABLE = 0x00020000;
constexpr uint32_t SF_APPEND = 0x00040000;
// The inode flags of a regular file or directory as a BSD-style word (0 for other kinds and
// where the file system has none); never follows a link. Throws OSError on other failures.
uint32_t get_flags(const std::string& path, const struct ::stat& st, std::optional<int> fd = std::nullopt);
// Applies such a word to a regular file or directory, leaving unmapped inode flags alone.
void set_flags(const std::string& path, uint32_t bsd_flags, std::optional<int> fd = std::nullopt);

}  // namespace zelk::platform
