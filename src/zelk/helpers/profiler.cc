/*
 * Measures how often marked places in the code run and how long they take, then stores, reads back
 * and prints the result. Each thread keeps its own stack of open scopes and its own sums, so
 * scopes on different threads do not contend; stop() adds the sums up. start() does not visit the
 * threads: it raises a generation number, and a thread that meets a new number in Scope::begin
 * drops its old data. Where both locks are needed, the registry's is taken before a thread's.
 */
#include "zelk/helpers/profiler.h"

#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <mutex>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/value.h"

namespace zelk::profiler {

namespace detail {

std::atomic<bool> enabled{false};

// child_ns collects the time of scopes that ended directly inside this one, so it can be taken off
// to get the own time.
struct Frame {
  size_t site;
  uint64_t start_ns;
  uint64_t child_ns;
};

struct Stat {
  uint64_t calls = 0, cumulative_ns = 0, own_ns = 0;
  uint32_t depth = 0;  // activations open on this thread (recursion)
};

// The stack belongs to its thread alone and needs no lock. The owner also reads stats and
// generation without one, since nobody else writes them; its changes to what stop() reads are made
// under mu.
struct ThreadData {
  std::mutex mu;  // guards stats and generation against stop() on another thread
  uint64_t generation = 0;
  std::vector<Stat> stats;
  std::vector<Frame> stack;
};

namespace {
// The position in names is the site's index, also used in every thread's stats. The shared
// pointers keep the data of ended threads, so their time still counts in stop().
struct Registry {
  std::mutex mu;
  std::vector<const char*> names;
  std::vector<std::shared_ptr<ThreadData>> threads;
  uint64_t generation = 0;
  uint64_t started_ns = 0;
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may end after static destruction
  return *r;
}
// A copy of Registry::generation that begin() can read without taking the registry lock.
std::atomic<uint64_t> current_generation{0};
}  // namespace

ThreadData& thread_data() {
  // Runs once per thread, at its first scope, so the registry lock is not taken on later calls.
  thread_local std::shared_ptr<ThreadData> data = [] {
    auto d = std::make_shared<ThreadData>();
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.threads.push_back(d);
    return d;
  }();
  return *data;
}

uint64_t now_ns() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

}  // namespace detail

using detail::ThreadData;

// Stores the pointer and not the text, so the name must live as long as the program, as a string
// literal does.
Site::Site(const char* name) : name_(name) {
  auto& r = detail::registry();
  std::lock_guard<std::mutex> g(r.mu);
  index_ = r.names.size();
  r.names.push_back(name);
}

void Scope::begin(const Site& site) {
  ThreadData& d = detail::thread_data();
  uint64_t gen = detail::current_generation.load(std::memory_order_acquire);
  if (d.generation != gen) {
    std::lock_guard<std::mutex> g(d.mu);
    d.generation = gen;
    d.stats.clear();
    d.stack.clear();
  }
  // A site made after this thread's last resize has no slot yet. Resizing may move the array, so
  // stop() must be kept out meanwhile.
  if (d.stats.size() <= site.index()) {
    std::lock_guard<std::mutex> g(d.mu);
    d.stats.resize(site.index() + 1);
  }
  d.stats[site.index()].depth++;
  // The clock is read last, which keeps the set-up above out of the measured time.
  d.stack.push_back({site.index(), detail::now_ns(), 0});
  data_ = &d;
}

void Scope::end() {
  ThreadData& d = *data_;
  if (d.stack.empty()) return;  // a new profile began meanwhile
  uint64_t now = detail::now_ns();
  detail::Frame f = d.stack.back();
  d.stack.pop_back();
  uint64_t elapsed = now - f.start_ns;
  {
    std::lock_guard<std::mutex> g(d.mu);
    detail::Stat& s = d.stats[f.site];
    s.calls++;
    // A scope of 100 ns with inner scopes of 30 ns adds 70 ns here. The comparison keeps the
    // unsigned subtraction from wrapping.
    s.own_ns += elapsed > f.child_ns ? elapsed - f.child_ns : 0;
    if (s.depth > 0) s.depth--;
    // Only the outermost activation adds its time. If f runs 100 ns and calls itself for 60 of
    // them, the cumulative time is 100, not 160, while the own times 60 and 40 add up to the same
    // 100.
    if (s.depth == 0) s.cumulative_ns += elapsed;
  }
  if (!d.stack.empty()) d.stack.back().child_ns += elapsed;
}

void start() {
  auto& r = detail::registry();
  std::lock_guard<std::mutex> g(r.mu);
  ZELK_CHECK(!detail::enabled.load(), "the execution profiler runs already");
  // The new generation is published before the flag is set. The other way round, a scope could
  // start under the old number and be left out of the new profile.
  r.generation++;
  detail::current_generation.store(r.generation, std::memory_order_release);
  r.started_ns = detail::now_ns();
  detail::enabled.store(true, std::memory_order_release);
}

bool running() { return detail::enabled.load(std::memory_order_relaxed); }

// Stats change when a scope ends, so a scope still open at this moment contributes no call and no
// time of its own.
Profile stop() {
  detail::enabled.store(false, std::memory_order_release);
  auto& r = detail::registry();
  std::lock_guard<std::mutex> g(r.mu);
  Profile p;
  // This is elapsed time, while the sums below run over threads: two threads spending 5 s each in
  // a function during a 6 s profile give it 10 s.
  p.total_ns = detail::now_ns() - r.started_ns;
  std::vector<detail::Stat> sum(r.names.size());
  for (const auto& t : r.threads) {
    std::lock_guard<std::mutex> tg(t->mu);
    // This thread ran no scope in the current profile; its stats are left over from an earlier
    // one.
    if (t->generation != r.generation) continue;
    for (size_t i = 0; i < t->stats.size() && i < sum.size(); ++i) {
      sum[i].calls += t->stats[i].calls;
      sum[i].cumulative_ns += t->stats[i].cumulative_ns;
      sum[i].own_ns += t->stats[i].own_ns;
    }
  }
  // One site name may stand at several places (a function with two marked paths): merged.
  for (size_t i = 0; i < sum.size(); ++i) {
    if (sum[i].calls == 0) continue;
    auto it = std::find_if(p.functions.begin(), p.functions.end(),
                           [&](const FunctionStats& f) { return f.name == r.names[i]; });
    if (it == p.functions.end()) {
      p.functions.push_back({r.names[i], 0, 0, 0});
      it = p.functions.end() - 1;
    }
    it->calls += sum[i].calls;
    it->cumulative_ns += sum[i].cumulative_ns;
    it->own_ns += sum[i].own_ns;
  }
  std::sort(p.functions.begin(), p.functions.end(), [](const FunctionStats& a, const FunctionStats& b) {
    // Longest first; the name settles ties, so equal times print in a stable order.
    if (a.cumulative_ns != b.cumulative_ns) return a.cumulative_ns > b.cumulative_ns;
    return a.name < b.name;
  });
  return p;
}

// ---- stored forms ----------------------------------------------------------

std::string to_msgpack(const Profile& p) {
  Value::List fns;
  for (const auto& f : p.functions) {
    Value::Map m;
    m.emplace_back(Value("name"), Value(f.name));
    m.emplace_back(Value("calls"), Value(f.calls));
    m.emplace_back(Value("cumulative_ns"), Value(f.cumulative_ns));
    m.emplace_back(Value("own_ns"), Value(f.own_ns));
    fns.emplace_back(std::move(m));
  }
  Value::Map top;
  // from_msgpack checks this marker and the version before it reads anything else, so a change of
  // the layout has to be made in both functions.
  top.emplace_back(Value("format"), Value("zelk-profile"));
  top.emplace_back(Value("version"), Value(1));
  top.emplace_back(Value("total_ns"), Value(p.total_ns));
  top.emplace_back(Value("functions"), Value(std::move(fns)));
  return packb(Value(std::move(top)));
}

namespace {
[[noreturn]] void not_a_profile(const std::string& why) {
  throw Error("The input is not a zelk execution profile (" + why + ").");
}

// The pointer leads into `map` and is valid only as long as that value lives. Keys that are not
// strings are skipped, and of duplicate keys the first wins.
const Value* member(const Value& map, std::string_view key) {
  for (const auto& [k, v] : map.as_map())
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

uint64_t uint_member(const Value& map, std::string_view key) {
  const Value* v = member(map, key);
  // The sign is asked for only under Kind::Int; an integer of another kind goes straight to
  // as_uint().
  if (!v || !v->is_int() || (v->kind() == Value::Kind::Int && v->as_int() < 0))
    not_a_profile("\"" + std::string(key) + "\" is not a count");
  return v->as_uint();
}

std::string seconds(uint64_t ns) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.6f", static_cast<double>(ns) / 1e9);
  return buf;
}
}  // namespace

Profile from_msgpack(std::string_view data) {
  Value v;
  try {
    // Decoding errors become the same kind of message as a wrong layout, so the caller sees one
    // error for bad input.
    v = unpackb(data);
  } catch (const Exception&) {
    not_a_profile("no MessagePack value");
  }
  if (v.kind() != Value::Kind::Map) not_a_profile("no map");
  const Value* fmt = member(v, "format");
  if (!fmt || !fmt->is_str() || fmt->as_str() != "zelk-profile") not_a_profile("no profile format marker");
  if (uint_member(v, "version") != 1) not_a_profile("unknown version");
  Profile p;
  p.total_ns = uint_member(v, "total_ns");
  const Value* fns = member(v, "functions");
  if (!fns || fns->kind() != Value::Kind::List) not_a_profile("no function list");
  for (const auto& f : fns->as_list()) {
    if (f.kind() != Value::Kind::Map) not_a_profile("a function entry is no map");
    const Value* name = member(f, "name");
    if (!name || !name->is_str()) not_a_profile("a function has no name");
    p.functions.push_back({name->as_str(), uint_member(f, "calls"), uint_member(f, "cumulative_ns"),
                           uint_member(f, "own_ns")});
  }
  // Stored entries are not merged by name, so two may tie in both time and name; the stable sort
  // keeps these in their stored order.
  std::stable_sort(p.functions.begin(), p.functions.end(), [](const FunctionStats& a, const FunctionStats& b) {
    if (a.cumulative_ns != b.cumulative_ns) return a.cumulative_ns > b.cumulative_ns;
    return a.name < b.name;
  });
  return p;
}

std::string to_native(const Profile& p) {
  std::string out = "zelk execution profile 1\n";
  out += "total " + seconds(p.total_ns) + " s\n\n";
  char line[96];
  std::snprintf(line, sizeof line, "%12s %14s %14s  %s\n", "calls", "cumulative_s", "own_s", "function");
  out += line;
  for (const auto& f : p.functions) {
    // The name is added separately, so its length is not bound by the buffer. The numbers fit: at
    // most 20 digits and two times of 18 characters, plus the gaps, make 60 of the 96 bytes.
    std::snprintf(line, sizeof line, "%12" PRIu64 " %14s %14s  ", f.calls, seconds(f.cumulative_ns).c_str(),
                  seconds(f.own_ns).c_str());
    out += line;
    // One line per function: a name read from a file may not break the table.
    for (char c : f.name) out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? '?' : c;
    out += '\n';
  }
  return out;
}

}  // namespace zelk::profiler
