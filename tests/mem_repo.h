// Test support: an in-memory RepositoryInterface that counts puts and deletes, with
// a manifest and key of a chosen mode, inside a temporary ZELK_BASE_DIR.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "log_capture.h"
#include "scoped_env.h"
#include "testsupport.h"
#include "zelk/crypto/flexikey.h"
#include "zelk/crypto/key.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk::testing_support {

// Keeps objects in a sorted map from id to bytes, with the key blob in a string beside it, so a
// test can read or alter stored data directly. Changes take effect at once: commit only counts and
// rollback undoes nothing. The fixture gives each test its own repo and temporary directory;
// manifest stays null until the test calls make_manifest, which ties a new key and the manifest to
// that same repo.
struct MemRepo : RepositoryInterface {
  std::string id = std::string(32, '\x42');
  std::string loc = "/srv/repo";
  std::string blob;
  std::map<std::string, std::string> objects;
  int puts = 0, deletes = 0, commits = 0;
  std::vector<std::string> put_ids;  // in call order
  std::string repository_id() const override { return id; }
  std::string location_text() const override { return loc; }
  std::string key_filename() const override { return "srv_repo"; }
  std::string load_key() override { return blob; }
  void save_key(std::string_view k) override { blob = k; }
  size_t len() override { return objects.size(); }
  // The marker is exclusive: upper_bound starts at the first id greater than it, whether or not
  // the marker itself is stored. With ids a, b and c, marker a and limit 1 give b; limit 0 gives
  // nothing.
  std::vector<std::string> list(std::optional<size_t> limit, std::optional<std::string> marker) override {
    std::vector<std::string> out;
    auto it = marker ? objects.upper_bound(*marker) : objects.begin();
    for (; it != objects.end() && (!limit || out.size() < *limit); ++it) out.push_back(it->first);
    return out;
  }
  void commit(bool, double) override { ++commits; }
  void rollback() override {}
  std::string get(std::string_view i, bool = true) override {
    auto it = objects.find(std::string(i));
    if (it == objects.end()) throw Repository::ObjectNotFound("x", loc);
    return it->second;
  }
  void put(std::string_view i, std::string_view d, bool) override {
    ++puts;
    // Overwrites are recorded too: putting one id twice leaves puts at 2 but a single object.
    put_ids.emplace_back(i);
    objects[std::string(i)] = d;
  }
  void delete_(std::string_view i, bool) override {
    // Counted before the lookup, so a delete that throws ObjectNotFound counts as well.
    ++deletes;
    if (!objects.erase(std::string(i))) throw Repository::ObjectNotFound("x", loc);
  }
};

class MemRepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base = make_temp_dir("zelk-memrepo");
    isolate_zelk_env(env, base);
  }
  void TearDown() override {
    manifest.reset();
    std::filesystem::remove_all(base);
  }
  // A new key of `encryption` and an empty written manifest.
  void make_manifest(const std::string& encryption = "repokey-aes-ocb") {
    KeyCreateArgs a;
    a.encryption = encryption;
    std::shared_ptr<Key> key = key_creator(&repo, a, nullptr);
    manifest = std::make_unique<Manifest>(key, &repo);
    manifest->write();
  }
  std::string base;
  zelk::testing::ScopedEnv env;
  MemRepo repo;
  std::unique_ptr<Manifest> manifest;
};

}  // namespace zelk::testing_support
