#include "zelk/helpers/profiler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/msgpack.h"

namespace zelk::profiler {
namespace {

void leaf() { ZELK_PROFILE_SCOPE("test.leaf"); }

void outer(int depth) {
  ZELK_PROFILE_SCOPE("test.outer");
  leaf();
  if (depth > 0) outer(depth - 1);
}

const FunctionStats* find(const Profile& p, const std::string& name) {
  for (const auto& f : p.functions)
    if (f.name == name) return &f;
  return nullptr;
}

TEST(Profiler, CountsCallsOnEveryThreadAndNothingWhenOff) {
  outer(0);  // before start: not counted
  start();
  outer(2);  // three activations of outer (recursive), three of leaf
  std::thread t([] { leaf(); });
  t.join();
  Profile p = stop();
  outer(0);  // after stop: not counted
  const FunctionStats* o = find(p, "test.outer");
  const FunctionStats* l = find(p, "test.leaf");
  ASSERT_TRUE(o && l);
  EXPECT_EQ(o->calls, 3u);
  EXPECT_EQ(l->calls, 4u);
  // Recursion counts the outermost activation once; own time leaves the callees out.
  EXPECT_LE(o->own_ns, o->cumulative_ns);
  EXPECT_LE(o->cumulative_ns, p.total_ns);
  // Most cumulative time first (which of the two leads depends on the scheduler: the other
  // thread's leaf can be preempted for longer than all of outer).
  EXPECT_TRUE(std::is_sorted(p.functions.begin(), p.functions.end(),
                             [](const FunctionStats& a, const FunctionStats& b) { return a.cumulative_ns > b.cumulative_ns; }));

  // A new profile starts from zero.
  start();
  leaf();
  Profile q = stop();
  ASSERT_EQ(q.functions.size(), 1u);
  EXPECT_EQ(q.functions[0].calls, 1u);
}

TEST(Profiler, StoredForms) {
  Profile p;
  p.total_ns = 2500000000;
  p.functions = {{"create", 1, 2000000000, 1000}, {"chunker.next", 12, 500000, 400000}};
  // The MessagePack form round-trips; the native form is the documented table.
  Profile back = from_msgpack(to_msgpack(p));
  ASSERT_EQ(back.functions.size(), 2u);
  EXPECT_EQ(back.total_ns, p.total_ns);
  EXPECT_EQ(back.functions[1].name, "chunker.next");
  EXPECT_EQ(back.functions[1].calls, 12u);
  EXPECT_EQ(to_native(back),
            "zelk execution profile 1\n"
            "total 2.500000 s\n"
            "\n"
            "       calls   cumulative_s          own_s  function\n"
            "           1       2.000000       0.000001  create\n"
            "          12       0.000500       0.000400  chunker.next\n");
  Value::Map m;
  m.emplace_back(Value("format"), Value("other"));
  for (const std::string& bad : {std::string("\xc1"), packb(Value(1)), packb(Value(std::move(m)))})
    EXPECT_THROW(from_msgpack(bad), Error);
}

}  // namespace
}  // namespace zelk::profiler
