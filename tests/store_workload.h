// Deterministic store workload for crash trials: transaction t of a seed is a fixed
// list of puts and deletes, so the helper program that runs it and the test that
// checks the repository afterwards agree on every committed state.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace zelk::testing_support {

struct StoreOp {
  bool put;
  std::string id;
  std::string data;
};

inline std::string workload_id(int n) {
  std::string id(32, '\x5a');
  id[0] = static_cast<char>(n);
  return id;
}

// The operations of transaction `t`, given the state before it.
inline std::vector<StoreOp> workload_txn(uint64_t seed, int t, const std::map<std::string, std::string>& state) {
  std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(t));
  std::vector<StoreOp> ops;
  int n = 1 + static_cast<int>(rng() % 8);
  std::map<std::string, std::string> cur = state;
  for (int i = 0; i < n; ++i) {
    if (!cur.empty() && rng() % 10 < 3) {
      auto it = cur.begin();
      std::advance(it, static_cast<long>(rng() % cur.size()));
      ops.push_back({false, it->first, {}});
      cur.erase(it);
      continue;
    }
    std::string id = workload_id(static_cast<int>(rng() % 40));
    size_t len = rng() % 10 == 0 ? 100000 + rng() % 300000 : rng() % 20000;
    std::string data(len, '\0');
    uint64_t x = rng();
    for (size_t k = 0; k < len; ++k) {
      x = x * 6364136223846793005u + 1442695040888963407u;
      data[k] = static_cast<char>(x >> 56);
    }
    cur[id] = data;
    ops.push_back({true, id, std::move(data)});
  }
  // A marker names the transaction, so every committed state is distinct.
  ops.push_back({true, workload_id(250), "txn " + std::to_string(t + 1)});
  return ops;
}

inline void apply_ops(std::map<std::string, std::string>& state, const std::vector<StoreOp>& ops) {
  for (const auto& op : ops) {
    if (op.put)
      state[op.id] = op.data;
    else
      state.erase(op.id);
  }
}

// The state after the first `count` transactions.
inline std::map<std::string, std::string> workload_state(uint64_t seed, int count) {
  std::map<std::string, std::string> state;
  for (int t = 0; t < count; ++t) apply_ops(state, workload_txn(seed, t, state));
  return state;
}

}  // namespace zelk::testing_support
