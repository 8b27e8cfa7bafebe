// Test support: a fresh local repository with a key in a temporary base directory
// (ZELK_BASE_DIR, weakened KDF), reached through LocalRepositoryAccess.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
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

class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base = make_temp_dir("zelk-repofix");
    isolate_zelk_env(env, base);
  }
  void TearDown() override {
    manifest.reset();
    access.reset();
    if (repo) repo->exit();
    repo.reset();
    std::filesystem::remove_all(base);
  }
  // Creates and opens the repository at base/<name> with a new key of `encryption`.
  void make_repo(const std::string& encryption = "repokey-aes-ocb", const std::string& name = "repo") {
    Repository::Options o;
    o.create = true;
    o.exclusive = true;
    repo = std::make_unique<Repository>(base + "/" + name, o);
    repo->enter();
    access = std::make_unique<LocalRepositoryAccess>(*repo);
    KeyCreateArgs a;
    a.encryption = encryption;
    std::shared_ptr<Key> key = key_creator(access.get(), a, nullptr);
    manifest = std::make_unique<Manifest>(key, access.get());
    manifest->write();
    repo->commit();
  }
  std::string base;
  zelk::testing::ScopedEnv env;
  std::unique_ptr<Repository> repo;
  std::unique_ptr<LocalRepositoryAccess> access;
  std::unique_ptr<Manifest> manifest;
};

}  // namespace zelk::testing_support
