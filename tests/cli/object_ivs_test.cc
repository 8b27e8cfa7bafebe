// The message counters of AEAD objects as the commands that write with worker threads store
// them: create, recreate, rcompress and transfer. Every object's metadata envelope carries the
// IV one above its data envelope's, and no IV of a session is used twice.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>

#include "cli/cli_helper.h"
#include "zelk/repository.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

struct Envelope {
  uint8_t type = 0;
  uint64_t iv = 0;
  std::string session;
};

Envelope envelope_at(const std::string& obj, size_t at) {
  Envelope e;
  e.type = static_cast<uint8_t>(obj[at]);
  for (size_t i = 0; i < 6; ++i) e.iv = (e.iv << 8) | static_cast<uint8_t>(obj[at + 2 + i]);
  e.session = obj.substr(at + 8, 24);
  return e;
}

struct ObjectIvs : ::testing::Test {
  CliEnv env;
  std::string repo = env.dir() + "/repo";

  void SetUp() override { ensure_logging(); }
  RunResult zelk(std::vector<std::string> args) const {
    RunOptions o;
    o.env = {{"ZELK_PASSPHRASE", "secret"}, {"ZELK_REPO", repo}};
    o.timeout_seconds = 300;
    return env.run(zelk_bin(), args, o);
  }
  // A few thousand small files and some that the chunker cuts into many pieces, none alike.
  void make_tree() {
    std::mt19937_64 rng(7);
    for (int i = 0; i < 3000; ++i) {
      fs::path p = fs::path(env.dir()) / "tree" / ("d" + std::to_string(i % 30)) / ("f" + std::to_string(i));
      fs::create_directories(p.parent_path());
      size_t size = i % 100 == 0 ? 300000 : 200 + rng() % 3000;
      std::string data(size, '\0');
      for (auto& c : data) c = static_cast<char>(rng());
      std::ofstream(p, std::ios::binary) << data;
    }
  }
  // Every object of `path`: the metadata IV is the data IV + 1 in one session, and no
  // (session, IV) comes twice. Returns the number of objects.
  size_t expect_paired_ivs(const std::string& path) {
    Repository::Options o;
    o.exclusive = true;
    Repository store(path, o);
    size_t n = 0, unpaired = 0;
    std::set<std::pair<std::string, uint64_t>> used;
    std::string first_unpaired;
    store.with([&] {
      for (const auto& id : store.list()) {
        std::string obj = store.get(id);
        ++n;
        EXPECT_GE(obj.size(), 2u + 48 + 48);
        if (obj.size() < 2 + 48 + 48) continue;
        size_t meta_len = static_cast<uint8_t>(obj[0]) | (size_t{static_cast<uint8_t>(obj[1])} << 8);
        Envelope meta = envelope_at(obj, 2), data = envelope_at(obj, 2 + meta_len);
        EXPECT_EQ(meta.type, data.type);
        EXPECT_EQ(meta.session, data.session);
        if (meta.iv != data.iv + 1 && unpaired++ == 0)
          first_unpaired = "data " + std::to_string(data.iv) + ", metadata " + std::to_string(meta.iv);
        EXPECT_TRUE(used.emplace(data.session, data.iv).second) << "IV used twice: " << data.iv;
        EXPECT_TRUE(used.emplace(meta.session, meta.iv).second) << "IV used twice: " << meta.iv;
      }
    });
    EXPECT_EQ(unpaired, 0u) << "of " << n << " objects in " << path << "; the first: " << first_unpaired;
    return n;
  }
};

TEST_F(ObjectIvs, EveryObjectTakesTwoConsecutiveIvsWhateverTheWorkers) {
  make_tree();
  RunResult r = zelk({"rcreate", "-e", "repokey-chacha20-poly1305"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"create", "--chunker-params", "buzhash,10,14,12,4095", "a1", "tree"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(expect_paired_ivs(repo), 3000u);

  r = zelk({"recreate", "--recompress", "always", "-C", "zstd,1", "--chunker-params", "buzhash,10,15,13,4095"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_paired_ivs(repo);

  r = zelk({"rcompress", "-C", "zlib,1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  expect_paired_ivs(repo);

  const std::string dest = env.dir() + "/dest";
  r = zelk({"rcreate", "-r", dest, "--other-repo", repo, "-e", "repokey-aes-ocb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  r = zelk({"transfer", "-r", dest, "--other-repo", repo});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_GT(expect_paired_ivs(dest), 3000u);
}

}  // namespace
}  // namespace zelk
