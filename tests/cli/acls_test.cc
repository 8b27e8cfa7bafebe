// ACLs through create and extract, run with the real program: they are stored once, as the
// texts acl_access and acl_default, never as the extended attributes that hold them in the
// file system, so --noacls leaves them out on both sides.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "cli/create_faults_fixture.h"
#include "zelk/helpers/errors.h"
#include "zelk/platform/linux.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// Both texts are in the form acl_get returns with numeric ids, so they can be compared verbatim.
// The id 1234 fills the name field as well, which makes the result independent of local accounts.
const std::string kAccess = "user::rw-\nuser:1234:rw-:1234\ngroup::r--\nmask::rw-\nother::r--";
const std::string kDefault = "user::rwx\nuser:1234:r-x:1234\ngroup::r-x\nmask::r-x\nother::r-x";

// Reads with numeric ids. A file with only its mode bits gives an empty map, which the --noacls
// checks rely on.
platform::AclMap acls_of(const std::string& p) {
  struct ::stat st;
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  platform::AclMap m;
  platform::acl_get(p, m, st, true);
  return m;
}

// Ties the two sides of the test together: items shows what an archive stores, extract what comes
// back on disk.
struct Acls : CreateFaults {
  // The items of an archive by path, as debug dump-archive shows them.
  std::map<std::string, nlohmann::json> items(const std::string& name) const {
    // The final "-" sends the dump to standard output, where it is parsed as one JSON document.
    RunResult r = zelk({"debug", "dump-archive", "-r", repo, name, "-"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, nlohmann::json> out;
    const nlohmann::json dump = nlohmann::json::parse(r.out);
    for (const auto& item : dump["_items"]) out[item["path"]] = item;
    return out;
  }
  // The extracted tree of `name`, extracted with `options`.
  std::string extract(const std::string& name, std::vector<std::string> options = {}) const {
    // The option count keeps extractions of one archive apart: "plain" goes to x/plain0, and with
    // --noacls to x/plain1. Two option lists of equal length would share a directory.
    const std::string dest = path("x/" + name + std::to_string(options.size()));
    fs::create_directories(dest);
    std::vector<std::string> args{"extract", "-r", repo};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(name);
    RunOptions o;
    // Extraction writes below the working directory, and the stored paths begin with tree/, hence
    // the returned suffix.
    o.cwd = dest;
    RunResult r = zelk(args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return dest + "/tree";
  }
};

TEST_F(Acls, StoredOnceAsTextsAndLeftOutOnBothSidesWithNoacls) {
  write_file(path("tree/f"), "with an access ACL\n");
  fs::create_directories(path("tree/d"));
  try {
    platform::acl_set(path("tree/f"), {{"acl_access", Bytes(kAccess)}}, true);
    platform::acl_set(path("tree/d"), {{"acl_default", Bytes(kDefault)}}, true);
  } catch (const OSError& e) {
    GTEST_SKIP() << "no ACLs here: " << e.get_message();
  }
  // Confirms that the file system kept the ACL exactly as written, so a later mismatch comes from
  // create or extract.
  ASSERT_EQ(acls_of(path("tree/f"))["acl_access"].data, kAccess);
  // An ordinary attribute serves as the control: --noacls must drop the ACLs without losing it.
  // Where it cannot be set, only its own check is left out.
  const bool xattrs = ::setxattr(path("tree/f").c_str(), "user.note", "kept", 4, 0) == 0;
  good_create("plain");
  good_create("noacls", {"--noacls"});

  for (const std::string name : {"plain", "noacls"}) {
    SCOPED_TRACE(name);
    auto it = items(name);
    for (const char* p : {"tree/f", "tree/d"}) {
      const nlohmann::json& item = it[p];
      // The directory got no ordinary attribute, yet its item must still have the key; otherwise
      // the two checks below would prove nothing.
      ASSERT_TRUE(item.contains("xattrs")) << p << ": " << item;
      EXPECT_FALSE(item["xattrs"].contains("system.posix_acl_access")) << item;
      EXPECT_FALSE(item["xattrs"].contains("system.posix_acl_default")) << item;
    }
    if (xattrs) {
      EXPECT_TRUE(it["tree/f"]["xattrs"].contains("user.note")) << it["tree/f"];
    }
    if (name == "plain") {
      EXPECT_EQ(it["tree/f"].value("acl_access", ""), kAccess);
      EXPECT_EQ(it["tree/d"].value("acl_default", ""), kDefault);
    } else {
      EXPECT_FALSE(it["tree/f"].contains("acl_access") || it["tree/d"].contains("acl_default"));
    }
  }

  const std::string plain = extract("plain");
  EXPECT_EQ(acls_of(plain + "/f")["acl_access"].data, kAccess);
  EXPECT_EQ(acls_of(plain + "/d")["acl_default"].data, kDefault);
  // The three cases drop the ACLs at extraction, at creation and on both sides; each must end with
  // plain mode bits.
  for (const auto& [name, options] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"plain", {"--noacls"}}, {"noacls", {}}, {"noacls", {"--noacls"}}}) {
    SCOPED_TRACE(name + " " + std::to_string(options.size()));
    const std::string dest = extract(name, options);
    EXPECT_TRUE(acls_of(dest + "/f").empty());
    EXPECT_TRUE(acls_of(dest + "/d").empty());
    // The content is compared as well, so a file that was not restored properly cannot pass as one
    // without ACLs.
    EXPECT_EQ(read_file(dest + "/f"), "with an access ACL\n");
  }
}

}  // namespace
}  // namespace zelk::test
