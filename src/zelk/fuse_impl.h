// The FUSE binding choice: ZELK_FUSE_IMPL names the bindings to try, in order, and the
// full program registers the one it is built with (the libfuse3 low-level binding); the
// build without FUSE registers none. Owns the binding interface that the mount uses.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/helpers/errors.h"

namespace zelk {

class FuseOperations;

// The name of the libfuse 3 binding (a single-threaded receive loop over the low-level API).
inline constexpr const char* FUSE_IMPL_LIBFUSE3 = "libfuse3";
inline constexpr const char* FUSE_IMPL_DEFAULT = "libfuse3";

// A name in ZELK_FUSE_IMPL that is no binding and not "none": an unexpected failure.
class FuseImplError : public virtual Exception {
 public:
  explicit FuseImplError(std::string setting) { args_ = {Value(std::move(setting))}; }
  std::string_view name() const override { return "RuntimeError"; }
  std::string get_message() const override {
    return "unknown fuse implementation in ZELK_FUSE_IMPL: '" + args_[0].as_str() + "'";
  }
};

// The binding could not set up the mount (exit code 2).
ZELK_ERROR_KIND(FuseMountFailed, Error, "FuseMountFailed", "{}", false);

// One mounted file system of a binding.
class FuseBinding {
 public:
  virtual ~FuseBinding() = default;
  // Mounts at `mountpoint` with libfuse `options`; requests go to `ops`. Throws FuseMountFailed.
  virtual void init(FuseOperations& ops, const std::string& mountpoint, const std::vector<std::string>& options) = 0;
  // Serves requests until the file system ends: no value when it was unmounted from outside,
  // else the number of the signal that stopped it (1 for any other failure).
  virtual std::optional<int> main() = 0;
  // Ends the session, unmounting first when asked; never throws.
  virtual void close(bool unmount) noexcept = 0;
};

struct FuseImplChoice {
  std::string name;     // "" when there is none
  std::string version;  // the library's version text
  bool is_async = false;
  bool is_legacy = false;
  std::string setting;  // the ZELK_FUSE_IMPL text (or the default list)
  std::function<std::unique_ptr<FuseBinding>()> make;
  explicit operator bool() const { return static_cast<bool>(make); }
};

// Registers the libfuse3 binding; defined only in the full program (fuse_impl_fuse.cc).
void register_libfuse3_binding();
// Registers the binding of this program (call before the first choice is made).
void register_fuse_binding(std::string name, std::string version, std::function<std::unique_ptr<FuseBinding>()> make);
// The choice, made once per process; throws FuseImplError for an unknown name (every time).
const FuseImplChoice& fuse_impl();
// The system report's text: "<name> <version> [<setting>]", "None [<setting>]", or
// "unknown [<setting>]" for a setting that names no binding; never throws.
std::string fuse_impl_report();

}  // namespace zelk
