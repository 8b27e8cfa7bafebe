/*
 * Reads and writes whole sets of extended attributes on top of the platform calls, which handle
 * one name at a time. The public overloads wrap a path or a descriptor in small callables and hand
 * them to get_all_with or set_all_with, where the error policy lives. Failures of single
 * attributes go through warn, which logs them and also feeds an optional process-wide sink.
 */
#include "zelk/xattr.h"

#include <cerrno>
#include <functional>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/text.h"
#include "zelk/logger.h"
#include "zelk/platform/base.h"
#include "zelk/platform/linux.h"

namespace zelk::xattr {

namespace {

LazyLogger& logger() {
  static LazyLogger l("zelk.xattr");
  return l;
}

// A function-local static, created on first use, so it exists even when called during static
// initialisation. It starts empty, and warn tests for that before calling it.
std::function<void(const std::string&)>& sink() {
  static std::function<void(const std::string&)> s;
  return s;
}

// `what` must be "getting" or "setting": the log picks one of two fixed formats by it, while the
// sink text contains it as given.
void warn(std::string_view what, const std::string& name, const std::string& reason) {
  if (what == "getting")
    logger().warning("when getting extended attribute %s: %s", name, reason);
  else
    logger().warning("when setting extended attribute %s: %s", name, reason);
  if (sink()) sink()("when " + std::string(what) + " extended attribute " + name + ": " + reason);
}

// The name as UTF-8 with every undecodable byte replaced by U+FFFD.
std::string display_name(const Bytes& name) {
  std::string out;
  size_t pos = 0;
  while (pos < name.data.size()) {
    uint32_t cp = next_code_point(name.data, pos);
    append_code_point(out, is_surrogate_escape(cp) ? 0xFFFD : cp);
  }
  return out;
}

// `list` runs once, then `get` runs per name, so the file can change in between. With `strict`, a
// read error ends the whole call and the pairs gathered so far are lost.
XattrMap get_all_with(const std::function<std::vector<Bytes>()>& list,
                      const std::function<Bytes(const Bytes&)>& get, bool strict = false) {
  XattrMap out;
  std::vector<Bytes> names;
  try {
    names = list();
  } catch (const OSError& e) {
    // Only the listing treats these two codes as "no attributes"; the same codes from `get` count
    // as a read failure.
    if (e.error_number() == ENOTSUP || e.error_number() == EPERM) return out;
    throw;
  }
  for (const auto& name : names) {
    try {
      out.emplace_back(name, get(name));
    } catch (const OSError& e) {
      // The attribute was removed after the listing. This test comes before the strict one, so
      // even get_all_strict skips it.
      if (e.error_number() == platform::enoattr()) continue;
      if (strict) throw;
      warn("getting", display_name(name), e.get_message());
    }
  }
  return out;
}

// A failed attribute does not stop the loop, and those already set stay set; there is no rollback.
// Only OSError is handled, so other exceptions leave at once.
bool set_all_with(const XattrMap& xattrs, const std::function<void(const Bytes&, const Bytes&)>& set) {
  bool warning = false;
  for (const auto& [name, value] : xattrs) {
    try {
      set(name, value);
    } catch (const OSError& e) {
      warning = true;
      std::string text = e.get_message();
      std::string reason;
      // These two codes get a hint because the system's own text does not point to the attribute's
      // size; the original text stays in parentheses.
      if (e.error_number() == E2BIG)
        reason = "too big for this filesystem (" + text + ")";
      else if (e.error_number() == ENOSPC)
        reason = "fs full or xattr too big? [xattr len = " + std::to_string(value.data.size()) + "] (" + text + ")";
      else
        reason = text;
      warn("setting", display_name(name), reason);
    }
  }
  return warning;
}

}  // namespace

XattrMap get_all(const std::string& path, bool follow_symlinks) {
  return get_all_with([&] { return platform::listxattr(path, follow_symlinks); },
                      [&](const Bytes& n) { return platform::getxattr(path, n, follow_symlinks); });
}

XattrMap get_all(int fd) {
  return get_all_with([&] { return platform::listxattr(fd); },
                      [&](const Bytes& n) { return platform::getxattr(fd, n); });
}

XattrMap get_all_strict(int fd) {
  return get_all_with([&] { return platform::listxattr(fd); },
                      [&](const Bytes& n) { return platform::getxattr(fd, n); }, true);
}

bool set_all(const std::string& path, const XattrMap& xattrs, bool follow_symlinks) {
  return set_all_with(xattrs, [&](const Bytes& n, const Bytes& v) { platform::setxattr(path, n, v, follow_symlinks); });
}

bool set_all(int fd, const XattrMap& xattrs) {
  return set_all_with(xattrs, [&](const Bytes& n, const Bytes& v) { platform::setxattr(fd, n, v); });
}

bool is_acl_attribute(std::string_view name) {
  return name == "system.posix_acl_access" || name == "system.posix_acl_default";
}

// Replaces the previous sink for the whole process; a null function switches it off again.
void set_warning_sink_for_tests(std::function<void(const std::string&)> s) { sink() = std::move(s); }

}  // namespace zelk::xattr
