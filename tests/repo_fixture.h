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
#include "zelk/crypto/key.h"
#include "zelk/manifest.h"
#include "zelk/repository.h"

namespace zelk::testing_support {

class RepoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelk-repofix-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base = tmpl;
    for (const char* v : {"ZELK_CONFIG_DIR", "ZELK_CACHE_DIR", "ZELK_SECURITY_DIR", "ZELK_KEYS_DIR", "ZELK_KEY_FILE",
                          "ZELK_PASSPHRASE", "ZELK_PASSCOMMAND", "ZELK_PASSPHRASE_FD", "ZELK_FILES_CACHE_TTL",
                          "ZELK_FILES_CACHE_SUFFIX", "ZELK_RELOCATED_REPO_ACCESS_IS_OK",
                          "ZELK_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK"})
      env.set(v, std::nullopt);
    env.set("ZELK_BASE_DIR", base);
    env.set("ZELK_TESTONLY_WEAKEN_KDF", "1");
    env.set("ZELK_PASSPHRASE", "secret");
    env.set("ZELK_NEW_PASSPHRASE", "secret");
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
