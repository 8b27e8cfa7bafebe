// The execution profiler behind --debug-profile: per-function call counts with cumulative
// and own times over the scopes that the program marks with ZELK_PROFILE_SCOPE. Owns the
// per-thread statistics while a profile runs; when it is off a marker costs one relaxed
// load and no clock read. Also the profile's two stored forms (MessagePack and ".zprof" text).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::profiler {

namespace detail {
extern std::atomic<bool> enabled;
struct ThreadData;
ThreadData& thread_data();
uint64_t now_ns();
}  // namespace detail

// One marked place of the program; a function-local static, so registration runs once.
class Site {
 public:
  explicit Site(const char* name);
  const char* name() const { return name_; }
  size_t index() const { return index_; }

 private:
  const char* name_;
  size_t index_;
};

// Times its lifetime against `site` while the profiler runs; nothing else when it does not.
class Scope {
 public:
  explicit Scope(const Site& site) {
    if (detail::enabled.load(std::memory_order_relaxed)) begin(site);
  }
  ~Scope() {
    if (data_) end();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  void begin(const Site& site);
  void end();
  detail::ThreadData* data_ = nullptr;
};

// One function's totals; times in nanoseconds. Cumulative time counts the outermost of
// recursive activations only; own time leaves out the marked scopes called from it.
struct FunctionStats {
  std::string name;
  uint64_t calls = 0;
  uint64_t cumulative_ns = 0;
  uint64_t own_ns = 0;
};

struct Profile {
  uint64_t total_ns = 0;  // wall time from start to stop
  std::vector<FunctionStats> functions;  // by cumulative time, most first; then by name
};

// Clears earlier statistics and starts timing (a profile that runs already is an InternalError).
void start();
// Stops timing and returns what every thread recorded. Scopes still open are not counted.
Profile stop();
bool running();

// The reserved suffix of the native text form.
inline constexpr std::string_view NATIVE_SUFFIX = ".zprof";

// The MessagePack form (see docs/formats.md).
std::string to_msgpack(const Profile& p);
// Reads the MessagePack form; Error "... is not a zelk execution profile" for anything else.
Profile from_msgpack(std::string_view data);
// The native ".zprof" text form: a header and a table sorted by cumulative time.
std::string to_native(const Profile& p);

}  // namespace zelk::profiler

#define ZELK_PROFILE_CAT2(a, b) a##b
#define ZELK_PROFILE_CAT(a, b) ZELK_PROFILE_CAT2(a, b)
// Marks the rest of the enclosing block as the function `name` (a string literal).
// Built with ZELK_PROFILER_SCOPES=OFF the markers are nothing (a measuring baseline).
#ifdef ZELK_PROFILER_SCOPES_OFF
#define ZELK_PROFILE_SCOPE(name) static_assert(sizeof(name) > 0)
#else
#define ZELK_PROFILE_SCOPE(name)                                                      \
  static const ::zelk::profiler::Site ZELK_PROFILE_CAT(zelk_profile_site_, __LINE__){name}; \
  const ::zelk::profiler::Scope ZELK_PROFILE_CAT(zelk_profile_scope_, __LINE__){ZELK_PROFILE_CAT(zelk_profile_site_, __LINE__)}
#endif
