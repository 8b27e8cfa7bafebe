/*
 * Resolves the comma-separated setting to one binding: choose() tries its names from left to right
 * against the registry, and the first registered match wins. The result, even one without a
 * binding, stays in chosen() until a registration clears it. fuse_impl() hands out a reference to
 * that stored value, so registration belongs before its first use.
 */
#include "zelk/fuse_impl.h"

#include <cstdlib>

#include "zelk/helpers/text.h"

namespace zelk {

namespace {

struct Registered {
  std::string name, version;
  std::function<std::unique_ptr<FuseBinding>()> make;
};

std::vector<Registered>& registry() {
  static std::vector<Registered> r;
  return r;
}

std::optional<FuseImplChoice>& chosen() {
  static std::optional<FuseImplChoice> c;
  return c;
}

std::string setting_text() {
  const char* v = std::getenv("ZELK_FUSE_IMPL");
  return v ? std::string(v) : std::string(FUSE_IMPL_DEFAULT);
}

FuseImplChoice choose() {
  FuseImplChoice c;
  c.setting = setting_text();
  std::string_view rest = c.setting;
  for (;;) {
    size_t comma = rest.find(',');
    std::string item(strip(rest.substr(0, comma)));
    if (item == FUSE_IMPL_LIBFUSE3) {
      for (const Registered& r : registry()) {
        if (r.name != item) continue;
        c.name = r.name;
        c.version = r.version;
        c.is_async = true;
        c.make = r.make;
        return c;
      }
    } else if (item != "none") {
      // An empty item lands here too: "libfuse3," throws on its second item when nothing is
      // registered, but returns before reaching it otherwise.
      throw FuseImplError(c.setting);
    }
    // Without this exit npos + 1 wraps to 0 and the last item repeats forever.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return c;
}

}  // namespace

void register_fuse_binding(std::string name, std::string version,
                           std::function<std::unique_ptr<FuseBinding>()> make) {
  registry().push_back({std::move(name), std::move(version), std::move(make)});
  // Invalidates references returned earlier by fuse_impl().
  chosen().reset();
}

const FuseImplChoice& fuse_impl() {
  // If choose() throws, nothing is stored and the next call reads the environment again.
  if (!chosen()) chosen() = choose();
  return *chosen();
}

std::string fuse_impl_report() {
  try {
    const FuseImplChoice& c = fuse_impl();
    if (!c) return "None [" + c.setting + "]";
    return c.name + " " + c.version + " [" + c.setting + "]";
  } catch (const FuseImplError&) {
    return "unknown [" + setting_text() + "]";
  }
}

}  // namespace zelk
