// export-tar and import-tar as real processes, with GNU tar and bsdtar as the peers: what we
// export they extract into the tree that `zelk extract` gives; what they write we import into
// archives that extract into the source tree; the own pax records survive a round trip; bad
// streams end with a clear error and commit nothing that a check would find broken.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli_helper.h"
#include "tree_diff.h"
#include "zelk/archive_tar_processors.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/tar.h"
#include "zelk/item.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;
using testing_support::build_fixture_tree;
using testing_support::diff_snapshots;
using testing_support::DiffOptions;
using testing_support::snapshot_tree;
using testing_support::TreeSnapshot;

bool have(const std::string& prog) {
  return std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
}

void spit(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::string joined(const std::vector<std::string>& lines) {
  std::string r;
  for (const auto& l : lines) r += l + "\n";
  return r;
}

class TarCli : public ::testing::Test {
 protected:
  CliEnv cli;
  std::string work = cli.dir() + "/work";
  std::string src = work + "/src";

  void SetUp() override { fs::create_directories(work); }

  // zelk with `args` in `cwd` (default: work), repository `repo` of the test directory.
  RunResult zelk(const std::vector<std::string>& args, const std::string& repo = "repo", std::string cwd = "",
                 const std::string& stdin_data = "") const {
    if (cwd.empty()) cwd = work;
    fs::create_directories(cwd);
    RunOptions o;
    o.env = {{"ZELK_PASSPHRASE", "secret"}, {"ZELK_REPO", cli.dir() + "/" + repo}};
    o.cwd = cwd;
    o.stdin_data = stdin_data;
    o.timeout_seconds = 240;
    return cli.run(zelk_bin(), args, o);
  }
  RunResult sh(const std::string& line, std::string cwd = "") const {
    RunOptions o;
    o.cwd = cwd.empty() ? work : cwd;
    o.timeout_seconds = 240;
    return cli.run("/bin/sh", {"-c", line}, o);
  }
  void rcreate(const std::string& repo = "repo", const std::string& mode = "repokey-aes-ocb") {
    RunResult r = zelk({"rcreate", "--encryption", mode}, repo);
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  std::vector<std::string> archives(const std::string& repo = "repo") const {
    RunResult r = zelk({"rlist", "--short"}, repo);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void expect_check_clean(const std::string& repo = "repo") const {
    RunResult r = zelk({"check", "--verify-data"}, repo);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  // Extracts `archive` into a fresh directory and returns its snapshot (of `sub` inside it).
  TreeSnapshot extracted(const std::string& archive, const std::string& repo = "repo", const std::string& sub = "src") {
    std::string dest = cli.dir() + "/x-" + repo + "-" + archive;
    fs::remove_all(dest);
    RunResult r = zelk({"extract", archive}, repo, dest);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return snapshot_tree(dest + "/" + sub);
  }
};

// Adds what the shared fixture lacks: names over 100 and over 255 bytes, owners beyond the
// octal fields, and a 64 MiB file that is almost all hole.
void add_tar_extremes(const std::string& root) {
  std::string d1 = root + "/" + std::string(120, 'd');
  fs::create_directories(d1);
  testing_support::tree_diff_detail::write_file(d1 + "/" + std::string(200, 'f'), "deep and long\n");
  testing_support::tree_diff_detail::write_file(root + "/" + std::string(110, 'n'), "over one hundred\n");
  int fd = ::open((root + "/holes").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "head", 4, 0), 4);
  ASSERT_EQ(::pwrite(fd, "tail", 4, (64 << 20) - 4), 4);
  ::close(fd);
  if (::geteuid() == 0) {
    ASSERT_EQ(::lchown((root + "/regular").c_str(), 3000000000u, 3000000001u), 0);
  }
}

// Modification times at the precision of a format: whole seconds (GNU) or within a microsecond
// (pax times are doubles); other differences come from diff_snapshots.
std::vector<std::string> mtime_diffs(const TreeSnapshot& a, const TreeSnapshot& b, bool whole_seconds,
                                     bool directories = true) {
  std::vector<std::string> out;
  for (const auto& [rel, ea] : a.entries) {
    auto it = b.entries.find(rel);
    if (it == b.entries.end() || (!directories && S_ISDIR(ea.st.st_mode))) continue;
    const auto& ta = ea.st.st_mtim;
    const auto& tb = it->second.st.st_mtim;
    bool same = whole_seconds ? ta.tv_sec == tb.tv_sec
                              : std::llabs((int64_t(ta.tv_sec) - tb.tv_sec) * 1000000000LL + ta.tv_nsec - tb.tv_nsec) < 1000;
    if (!same) out.push_back(testing_support::tree_diff_detail::printable(rel) + ": mtime " + std::to_string(ta.tv_sec) + "." +
                             std::to_string(ta.tv_nsec) + " vs " + std::to_string(tb.tv_sec) + "." + std::to_string(tb.tv_nsec));
  }
  return out;
}

// Hard-link members of plain tar streams become files of their own (sharing chunks), so
// their extraction has no link groups.
std::vector<std::string> without_link_groups(std::vector<std::string> lines) {
  std::erase_if(lines, [](const std::string& l) { return has(l, "hard-link group differs"); });
  return lines;
}

TEST_F(TarCli, ExportIsExtractedByGnuTarAndBsdtarLikeZelkExtract) {
  std::vector<std::string> tools;
  for (const char* t : {"tar", "bsdtar"})
    if (have(t)) tools.push_back(t);
  if (tools.empty()) GTEST_SKIP() << "neither GNU tar nor bsdtar is installed";
  fs::create_directories(src);
  build_fixture_tree(src);
  add_tar_extremes(src);
  rcreate();
  ASSERT_EQ(zelk({"create", "a1", "src"}).exit_code, 0);
  TreeSnapshot want = extracted("a1");
  DiffOptions opts;
  opts.atime = false;
  opts.mtime = false;
  opts.xattrs = false;
  opts.acls = false;
  for (const char* fmt : {"GNU", "PAX"}) {
    SCOPED_TRACE(fmt);
    std::string out = cli.dir() + "/out-" + fmt + ".tar";
    RunResult r = zelk({"export-tar", "--tar-format", fmt, "a1", out});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    if (have("tar")) {
      RunResult list = sh("tar -tvf " + out);
      EXPECT_EQ(list.exit_code, 0) << list.err;
      EXPECT_TRUE(has(list.out, std::string(200, 'f')));
    }
    for (const auto& tool : tools) {
      SCOPED_TRACE(tool);
      std::string dest = cli.dir() + "/" + tool + "-" + fmt;
      fs::create_directories(dest);
      RunResult x = sh(tool + " --numeric-owner -xpf " + out, dest);
      ASSERT_EQ(x.exit_code, 0) << x.err;
      TreeSnapshot got = snapshot_tree(dest + "/src");
      EXPECT_EQ(joined(diff_snapshots(want, got, opts)), "");
      EXPECT_EQ(joined(mtime_diffs(want, got, std::string(fmt) == "GNU")), "");
    }
  }
}

TEST_F(TarCli, ZelkFormatRoundTripKeepsEveryItemKey) {
  fs::create_directories(src);
  testing_support::FixtureInfo info = build_fixture_tree(src);
  rcreate();
  rcreate("repo2", "none");
  ASSERT_EQ(zelk({"create", "a1", "src"}).exit_code, 0);
  // Through standard output and standard input, compressed by the suffix's filter.
  std::string t = cli.dir() + "/a1.tar.zst";
  RunResult e = zelk({"export-tar", "--tar-format", "ZELK", "a1", t});
  ASSERT_EQ(e.exit_code, 0) << e.err;
  ASSERT_EQ(read_file(t).substr(0, 4), "\x28\xb5\x2f\xfd");  // zstd frame magic
  RunResult i = zelk({"import-tar", "--list", "b1", t}, "repo2");
  ASSERT_EQ(i.exit_code, 0) << i.err;
  EXPECT_TRUE(has(i.err, "A src/regular")) << i.err;
  const std::string keys = "{mode} {user} {group} {uid} {gid} {size} {mtime} {ctime} {atime} {hlid} {target} "
                           "{flags} {xxh64} {path}{NUL}";
  RunResult l1 = zelk({"list", "--format", keys, "a1"});
  RunResult l2 = zelk({"list", "--format", keys, "b1"}, "repo2");
  ASSERT_EQ(l1.exit_code, 0) << l1.err;
  EXPECT_EQ(l2.out, l1.out);
  DiffOptions opts;
  opts.atime = false;
  TreeSnapshot want = extracted("a1");
  TreeSnapshot got = extracted("b1", "repo2");
  EXPECT_EQ(joined(diff_snapshots(want, got, opts)), "");
  (void)info;
  expect_check_clean("repo2");
}

TEST_F(TarCli, ImportsGnuTarAndBsdtarStreams) {
  fs::create_directories(src);
  build_fixture_tree(src);
  TreeSnapshot want = snapshot_tree(src);
  rcreate();
  // bsdtar writes a directory's entries before descending into its subdirectories, so
  // extraction sets the attributes of a directory before its last entries are written
  // (their directory times are left out of the comparison). It keeps an ACL's mask in the
  // mode's group bits only with its ACL records, so it runs without them.
  struct Peer {
    const char* tool;
    const char* line;
    bool whole_seconds;
    bool depth_first;
  } peers[] = {
      {"tar", "tar --format=gnu -cf ../gnu.tar src", true, true},
      {"tar", "tar --format=posix -cf ../posix.tar src", false, true},
      {"bsdtar", "bsdtar --no-acls --no-xattrs --format=pax -cf ../bsd.tar src", false, false},
  };
  DiffOptions opts;
  opts.atime = false;
  opts.mtime = false;
  opts.xattrs = false;
  opts.acls = false;
  std::vector<std::string> imported;
  for (const auto& p : peers) {
    if (!have(p.tool)) continue;
    SCOPED_TRACE(p.line);
    RunResult w = sh(p.line);
    ASSERT_EQ(w.exit_code, 0) << w.err;
    std::string file = std::string(p.line).substr(std::string(p.line).find("../") + 3);
    file = file.substr(0, file.find(' '));
    std::string name = file.substr(0, file.find('.'));
    RunResult r = zelk({"import-tar", name, "../" + file});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    imported.push_back(name);
    TreeSnapshot got = extracted(name);
    EXPECT_EQ(joined(without_link_groups(diff_snapshots(want, got, opts))), "");
    EXPECT_EQ(joined(mtime_diffs(want, got, p.whole_seconds, p.depth_first)), "");
  }
  if (imported.empty()) GTEST_SKIP() << "neither GNU tar nor bsdtar is installed";
  // Hard links share their group's chunks, each with its own reference: deleting one archive
  // must leave the others whole.
  ASSERT_EQ(zelk({"delete", "-a", imported[0]}).exit_code, 0);
  expect_check_clean();
  if (imported.size() > 1) {
    EXPECT_EQ(joined(without_link_groups(diff_snapshots(want, extracted(imported[1]), opts))), "");
  }
}

TEST_F(TarCli, ExportSelectionLinksAndStrip) {
  fs::create_directories(src + "/a/b");
  spit(src + "/a/b/c", "three");
  spit(src + "/a/x", "two");
  spit(src + "/h1", "linked");
  ASSERT_EQ(::link((src + "/h1").c_str(), (src + "/h2").c_str()), 0);
  rcreate();
  ASSERT_EQ(zelk({"create", "a1", "src"}).exit_code, 0);
  // create stores no sockets: an archive made item by item holds one.
  RunOptions mo;
  mo.env = {{"ZELK_PASSPHRASE", "secret"}};
  mo.stdin_data = R"({"items": [{"path": "src/sock", "mode": 49645}, {"path": "src/f", "mode": 33188,
                      "content": "after the socket"}]})";
  RunResult made = cli.run(testprog("make_archive"), {cli.dir() + "/repo", "sock"}, mo);
  ASSERT_EQ(made.exit_code, 0) << made.err;
  auto members = [&](const std::string& file) {
    std::vector<std::pair<tar::Member, std::string>> out;
    std::string data = read_file(file);
    size_t pos = 0;
    tar::Reader r([&](char* b, size_t n) {
      size_t k = std::min(n, data.size() - pos);
      std::memcpy(b, data.data() + pos, k);
      pos += k;
      return k;
    });
    while (auto m = r.next()) {
      std::string content(size_t(r.data_remaining()), '\0');
      size_t got = 0;
      while (got < content.size()) got += r.read_data(content.data() + got, content.size() - got);
      out.emplace_back(*m, content);
    }
    return out;
  };
  // A socket has no tar member: a warning and exit code 1, the rest is exported.
  RunResult r = zelk({"export-tar", "sock", "sock.tar"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "src/sock: unsupported file type 140000 for tar export")) << r.err;
  auto socks = members(work + "/sock.tar");
  ASSERT_EQ(socks.size(), 1u);
  EXPECT_EQ(socks[0].second, "after the socket");
  // The second name of the pair is a link member naming the first.
  r = zelk({"export-tar", "a1", "all.tar"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<tar::Member> pair;
  for (auto& [m, d] : members(work + "/all.tar"))
    if (m.name == "src/h1" || m.name == "src/h2") pair.push_back(m);
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_TRUE(pair[0].isreg());
  EXPECT_TRUE(pair[1].islnk());
  EXPECT_EQ(pair[1].linkname, pair[0].name);
  const std::string second = pair[1].name, first = pair[0].name;
  // With the first excluded, the second carries the content.
  r = zelk({"export-tar", "--exclude", first, "a1", "-", second});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  spit(work + "/h2.tar", r.out);
  auto only = members(work + "/h2.tar");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_TRUE(only[0].first.isreg());
  EXPECT_EQ(only[0].second, "linked");
  // Two leading components dropped: "src/a" goes, "src/a/b" becomes "b".
  r = zelk({"export-tar", "--strip-components", "2", "a1", "strip.tar", "src/a"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> names;
  for (auto& [m, d] : members(work + "/strip.tar")) names.push_back(m.name);
  std::sort(names.begin(), names.end());  // the walk's order of "b" and "x" is the file system's
  EXPECT_EQ(names, (std::vector<std::string>{"b", "b/c", "x"}));
  // An include pattern that matches nothing.
  r = zelk({"export-tar", "a1", "none.tar", "src/nothing"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(has(r.err, "Include pattern 'src/nothing' never matched.")) << r.err;
  // Formats: GNU writes no pax records, PAX only the time records, ZELK also its own two.
  for (const char* fmt : {"GNU", "PAX", "ZELK"}) {
    SCOPED_TRACE(fmt);
    ASSERT_EQ(zelk({"export-tar", "--tar-format", fmt, "a1", "f.tar", "src/a/x"}).exit_code, 0);
    auto ms = members(work + "/f.tar");
    ASSERT_EQ(ms.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : ms[0].first.pax) keys.push_back(k);
    if (std::string(fmt) == "GNU") { EXPECT_TRUE(keys.empty()); }
    // create keeps no access times by default.
    if (std::string(fmt) == "PAX") { EXPECT_EQ(keys, (std::vector<std::string>{"ctime", "mtime"})); }
    if (std::string(fmt) == "ZELK") {
      EXPECT_EQ(keys, (std::vector<std::string>{"ctime", "mtime", "ZELK.item.version", "ZELK.item.meta"}));
    }
  }
}

// A plain tar stream made here member by member.
std::string make_tar(const std::vector<std::pair<tar::Member, std::string>>& members,
                     tar::Format fmt = tar::Format::PAX) {
  std::string out;
  tar::Writer w([&](const char* b, size_t n) { out.append(b, n); }, fmt);
  for (auto [m, data] : members) {
    m.size = m.isreg() ? int64_t(data.size()) : 0;
    w.add(m);
    if (m.isreg()) w.write_data(data.data(), data.size());
  }
  w.close();
  return out;
}

tar::Member mem(std::string name, char type = tar::REGTYPE) {
  tar::Member m;
  m.name = std::move(name);
  m.type = type;
  m.mtime = 1600000000;
  return m;
}

// An own record for a member: the item as given, Base64 of its packed map.
tar::Member zelk_mem(Item item, char type = tar::REGTYPE, std::string version = "1") {
  tar::Member m = mem(item.path(), type);
  m.pax = {{"ZELK.item.version", version}, {"ZELK.item.meta", zelk_item_meta(item)}};
  return m;
}

Item zitem(const std::string& path, int64_t mode) {
  Item i;
  i.set_path(path);
  i.set_mode(mode);
  i.set_mtime(1);
  return i;
}

TEST_F(TarCli, ImportOfPlainMembers) {
  rcreate();
  tar::Member abs = mem("/abs/file");
  abs.uname = "";
  abs.pax = {{"mtime", "1.5"}, {"atime", "nan"}};
  tar::Member lnk = mem("later", tar::LNKTYPE);
  lnk.linkname = "/abs/file";
  tar::Member dangling = mem("dangling", tar::LNKTYPE);
  dangling.linkname = "never-seen";
  tar::Member odd = mem("odd", 'Q');
  spit(work + "/plain.tar", make_tar({{abs, "content"}, {lnk, ""}, {dangling, ""}, {odd, "skipped data"}}));
  RunResult r = zelk({"import-tar", "--list", "p1", "plain.tar"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "odd: Unsupported tarinfo type b'Q'")) << r.err;
  EXPECT_TRUE(has(r.err, "E odd")) << r.err;
  EXPECT_TRUE(has(r.err, "ignoring the pax atime record 'nan'")) << r.err;
  EXPECT_TRUE(has(r.err, "dangling: hard link to never-seen")) << r.err;
  RunResult l = zelk({"list", "--json-lines", "p1"});
  ASSERT_EQ(l.exit_code, 0) << l.err;
  std::vector<nlohmann::json> items;
  std::istringstream in(l.out);
  for (std::string line; std::getline(in, line);) items.push_back(nlohmann::json::parse(line));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0]["path"], "abs/file");  // the leading slash goes
  EXPECT_EQ(items[0]["size"], 7);
  EXPECT_EQ(items[1]["path"], "later");
  EXPECT_EQ(items[1]["size"], 7);
  EXPECT_EQ(items[2]["size"], 0);
  // The item records themselves, through the own pax records of an export.
  RunResult z = zelk({"export-tar", "--tar-format", "ZELK", "p1", "-"});
  ASSERT_EQ(z.exit_code, 0) << z.err;
  size_t zpos = 0;
  tar::Reader zr([&](char* b, size_t n) {
    size_t k = std::min(n, z.out.size() - zpos);
    std::memcpy(b, z.out.data() + zpos, k);
    zpos += k;
    return k;
  });
  auto first = zr.next();
  ASSERT_TRUE(first);
  Item rec = decode_zelk_item_meta(*first->pax_get("ZELK.item.meta"), first->name);
  EXPECT_FALSE(rec.has_user());  // an empty uname gives no user
  EXPECT_FALSE(rec.has_atime());  // a pax time that is no finite number is not taken
  EXPECT_EQ(rec.mtime(), 1500000000);
  EXPECT_EQ(rec.mode(), S_IFREG | 0644);
  // The file count: regular files and hard links, each once.
  RunResult info = zelk({"info", "--json", "-a", "p1"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out)["archives"][0]["stats"]["nfiles"], 3);
  expect_check_clean();
}

// The members of a tar stream by name (the stream's data is skipped).
std::map<std::string, tar::Member> members_by_name(const std::string& tar_stream) {
  size_t pos = 0;
  tar::Reader r([&](char* b, size_t n) {
    size_t k = std::min(n, tar_stream.size() - pos);
    std::memcpy(b, tar_stream.data() + pos, k);
    pos += k;
    return k;
  });
  std::map<std::string, tar::Member> out;
  while (auto m = r.next()) out.emplace(m->name, *m);
  return out;
}

// The items of an archive by path, as the own records of an export give them whole.
std::map<std::string, Item> exported_items(const std::string& tar_stream) {
  std::map<std::string, Item> out;
  for (const auto& [name, m] : members_by_name(tar_stream)) {
    Item item = decode_zelk_item_meta(*m.pax_get("ZELK.item.meta"), name);
    out.emplace(item.path(), item);
  }
  return out;
}

// Each (second, first) pair: the item of the second name is the first one's but for its path.
void expect_copies(std::map<std::string, Item>& items, const std::vector<std::pair<std::string, std::string>>& pairs) {
  for (const auto& [second, first] : pairs) {
    SCOPED_TRACE(second);
    ASSERT_TRUE(items.count(second) && items.count(first));
    Item want = items[first];
    want.set_path(second);
    EXPECT_EQ(repr(items[second].as_dict()), repr(want.as_dict()));
  }
}

// GNU tar stores a second name of a symbolic link or a FIFO as a hard link to the first:
// the name is an item of the first one's kind, not an empty file.
TEST_F(TarCli, HardLinksToSymlinksAndFifosFromGnuTar) {
  if (std::system("tar --version 2>/dev/null | grep -q 'GNU tar'") != 0) GTEST_SKIP() << "GNU tar is not installed";
  ASSERT_EQ(sh("mkdir hard && ln -s ../elsewhere hard/symlink_hardlink && ln -P hard/symlink_hardlink hard/sym && "
               "mkfifo hard/fifo && ln hard/fifo hard/fifo2 && echo data > hard/file && ln hard/file hard/file2")
                .exit_code,
            0);
  rcreate();
  for (const char* format : {"gnu", "posix"}) {
    SCOPED_TRACE(format);
    const std::string name = std::string("h-") + format;
    ASSERT_EQ(sh(std::string("tar --format=") + format + " -cf " + name + ".tar hard").exit_code, 0);
    std::map<std::string, tar::Member> members = members_by_name(read_file(work + "/" + name + ".tar"));
    // What the stream holds: the second name of each pair is a hard-link member.
    ASSERT_TRUE(members.count("hard/sym") && members.count("hard/fifo2"));
    const std::string& sym_first = members["hard/sym"].islnk() ? members["hard/sym"].linkname : "hard/sym";
    const std::string& fifo_first = members["hard/fifo2"].islnk() ? members["hard/fifo2"].linkname : "hard/fifo2";
    RunResult r = zelk({"import-tar", name, name + ".tar"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(has(r.err, "hard link to")) << r.err;
    RunResult z = zelk({"export-tar", "--tar-format", "ZELK", name, "-"});
    ASSERT_EQ(z.exit_code, 0) << z.err;
    std::map<std::string, Item> items = exported_items(z.out);
    expect_copies(items, {{"hard/sym", sym_first}, {"hard/symlink_hardlink", sym_first},
                          {"hard/fifo2", fifo_first}, {"hard/fifo", fifo_first}});
    EXPECT_TRUE(S_ISLNK(items["hard/sym"].mode()));
    EXPECT_EQ(items["hard/sym"].target(), "../elsewhere");
    EXPECT_TRUE(S_ISFIFO(items["hard/fifo2"].mode()));
    EXPECT_EQ(items["hard/file2"].get_size(), 5);
    const std::string dest = cli.dir() + "/x-" + name;
    ASSERT_EQ(zelk({"extract", name}, "repo", dest).exit_code, 0);
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(dest + "/hard/sym", ec).string(), "../elsewhere") << ec.message();
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status(dest + "/hard/fifo2")));
  }
  expect_check_clean();
}

// A hard-link member takes the kind and metadata of the member it names when that was
// imported as something else than a regular file, also through a chain of links; a link to
// a name that was not imported (not in the stream, refused, or later) stays an empty file.
TEST_F(TarCli, HardLinkMembersTakeTheirTargetsKind) {
  rcreate();
  tar::Member dev = mem("dev", tar::CHRTYPE);
  dev.devmajor = 1, dev.devminor = 3, dev.mode = 0620, dev.uid = 7, dev.uname = "seven";
  tar::Member dir = mem("dir/", tar::DIRTYPE);
  dir.mode = 0700;
  auto link = [](const std::string& name, const std::string& to) {
    tar::Member m = mem(name, tar::LNKTYPE);
    m.linkname = to;
    m.mode = 0777;  // the link member's own header: not what the item gets
    m.mtime = 1;
    return m;
  };
  tar::Member sym = mem("sym", tar::SYMTYPE);
  sym.linkname = "/some/where";
  spit(work + "/links.tar",
       make_tar({{dev, ""}, {dir, ""}, {sym, ""}, {mem("file"), "contents"}, {link("dev-link", "dev"), ""},
                 {link("dir-link", "dir"), ""}, {link("sym-link", "sym"), ""}, {link("sym-link2", "sym-link"), ""},
                 {link("file-link", "file"), ""}, {link("file-link2", "file-link"), ""},
                 {mem("a/../../up"), "refused"}, {link("to-refused", "a/../../up"), ""},
                 {link("to-later", "later"), ""}, {mem("later"), "after"}, {link("to-missing", "missing"), ""}}));
  RunResult r = zelk({"import-tar", "--list", "l1", "links.tar"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const char* w : {"to-refused: hard link to a/../../up, which was not imported before it: stored as an empty file",
                        "to-later: hard link to later, which was not imported before it",
                        "to-missing: hard link to missing, which was not imported before it"})
    EXPECT_TRUE(has(r.err, w)) << w << "\n" << r.err;
  for (const char* n : {"dev-link", "dir-link", "sym-link", "file-link"})
    EXPECT_FALSE(has(r.err, std::string(n) + ": hard link")) << n << "\n" << r.err;
  EXPECT_TRUE(has(r.err, "h dev-link")) << r.err;
  RunResult z = zelk({"export-tar", "--tar-format", "ZELK", "l1", "-"});
  ASSERT_EQ(z.exit_code, 0) << z.err;
  std::map<std::string, Item> items = exported_items(z.out);
  expect_copies(items, {{"dev-link", "dev"}, {"dir-link", "dir"}, {"sym-link", "sym"}, {"sym-link2", "sym"}});
  EXPECT_TRUE(S_ISCHR(items["dev-link"].mode()));
  EXPECT_EQ(items["dev-link"].rdev(), int64_t(makedev(1, 3)));
  EXPECT_EQ(items["sym-link2"].target(), "/some/where");
  for (const auto& [name, size] : std::vector<std::pair<std::string, int64_t>>{
           {"file-link", 8}, {"file-link2", 8}, {"to-refused", 0}, {"to-later", 0}, {"to-missing", 0}}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(items.count(name));
    EXPECT_TRUE(S_ISREG(items[name].mode()));
    EXPECT_EQ(items[name].get_size(), size);
  }
  EXPECT_FALSE(items.count("up"));
  // Regular files and the hard links that are files count; the others are no files.
  RunResult info = zelk({"info", "--json", "-a", "l1"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_EQ(nlohmann::json::parse(info.out)["archives"][0]["stats"]["nfiles"], 7);
  expect_check_clean();
}

// Member names are stored in normal form: "tar -P", a tar made from a parent directory
// ("../") and one of "." ("./sub/f") restore below the destination with GNU tar and
// bsdtar, and so must the archive; a ".." further in is refused.
TEST_F(TarCli, ImportStoresMemberNamesInNormalForm) {
  rcreate();
  spit(work + "/names.tar",
       make_tar({{mem("./", tar::DIRTYPE), ""}, {mem("/", tar::DIRTYPE), ""}, {mem("../src/hello.txt"), "hello"},
                 {mem("./././dot"), "dot"}, {mem("double//slash"), "ds"}, {mem("../../up2"), "up"},
                 {mem("a/../../b"), "evil"}, {mem("./sub/", tar::DIRTYPE), ""}, {mem("./sub/./f"), "f"},
                 {mem("./"), "a file without a name"}, {mem("./sub/../../x", tar::SYMTYPE), ""}}));
  RunResult r = zelk({"import-tar", "--list", "n1", "names.tar"});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(has(r.err, "a/../../b: refusing a member name with '..' components")) << r.err;
  EXPECT_TRUE(has(r.err, "./sub/../../x: refusing a member name with '..' components")) << r.err;
  EXPECT_TRUE(has(r.err, "./: refusing a member whose name is empty")) << r.err;
  // The two root directories are left out without a word: only the three refusals warn.
  size_t warnings = 0;
  for (size_t at = r.err.find("refusing"); at != std::string::npos; at = r.err.find("refusing", at + 1)) ++warnings;
  EXPECT_EQ(warnings, 3u) << r.err;
  RunResult l = zelk({"list", "--format", "{path} {size}{NL}", "n1"});
  ASSERT_EQ(l.exit_code, 0) << l.err;
  EXPECT_EQ(l.out, "src/hello.txt 5\ndot 3\ndouble/slash 2\nup2 2\nsub 0\nsub/f 1\n");
  RunResult x = zelk({"extract", "--stdout", "n1", "sub/f"});
  EXPECT_EQ(x.out, "f");
}

// Streams that must end the import with an error (nothing new committed), or with a warning
// (the member refused or imported from its header, the rest committed).
TEST_F(TarCli, BadStreams) {
  rcreate();
  ASSERT_EQ(zelk({"import-tar", "base", "-"}, "repo", "", make_tar({{mem("keep"), "kept data"}})).exit_code, 0);
  std::string good = make_tar({{mem("f"), std::string(3000, 'x')}, {mem("g"), "more"}});
  std::string bad_sum = good;
  bad_sum[10] ^= 1;
  std::string absurd = make_tar({{mem("h"), "abc"}}, tar::Format::GNU);
  // The size field of the first header: 0777...7 (over 8 GiB) while 3 bytes follow.
  std::memcpy(absurd.data() + 124, "77777777777", 11);
  {
    unsigned sum = 0;
    std::memset(absurd.data() + 148, ' ', 8);
    for (size_t i = 0; i < 512; ++i) sum += static_cast<unsigned char>(absurd[i]);
    snprintf(absurd.data() + 148, 8, "%06o", sum);
  }
  Item dir_record = zitem("claims-dir", S_IFDIR | 0755);
  Item evil = zitem("../x", S_IFREG | 0644);
  Item foreign = zitem("foreign", S_IFREG | 0644);
  foreign.set_chunks({ChunkListEntry(std::string(32, 'c'), 5)});
  foreign.set_size(5);
  tar::Member v2 = zelk_mem(zitem("v2", S_IFREG | 0644), tar::REGTYPE, "2");
  tar::Member bad_meta = mem("badmeta");
  bad_meta.pax = {{"ZELK.item.version", "1"}, {"ZELK.item.meta", "!!notbase64"}};
  struct Case {
    const char* what;
    std::string stream;
    int rc;
    const char* message;
    std::vector<std::string> items;  // of the new archive when one is committed
  } cases[] = {
      {"truncated header", good.substr(0, 700), 2, "truncated", {}},
      {"bad checksum", bad_sum, 2, "bad checksum", {}},
      {"member longer than the stream", good.substr(0, 512 + 1000), 2, "truncated member", {}},
      {"cut at a member boundary", good.substr(0, 512 + 3072), 2, "no end-of-archive marker", {}},
      {"absurd size", absurd, 2, "truncated member", {}},
      {"record with ../x", make_tar({{zelk_mem(evil), "e"}, {mem("ok"), "fine"}}), 1, "outside the archive", {"ok"}},
      {"record says directory on a file member", make_tar({{zelk_mem(dir_record), "data"}}), 1,
       "differs from the member's", {"claims-dir"}},
      {"record with a foreign chunk list", make_tar({{zelk_mem(foreign), "own data"}}), 0, "", {"foreign"}},
      {"ZELK.item.version=2", make_tar({{mem("first"), "1"}, {v2, "x"}}), 2, "unsupported ZELK.item.version '2'", {}},
      {"undecodable record", make_tar({{bad_meta, "x"}}), 2, "invalid ZELK.item.meta record: bad Base64", {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "bad" + std::to_string(++n);
    RunResult r = zelk({"import-tar", name, "-"}, "repo", "", c.stream);
    EXPECT_EQ(r.exit_code, c.rc) << r.err;
    EXPECT_TRUE(has(r.err, c.message)) << r.err;
    std::vector<std::string> names = archives();
    bool committed = std::find(names.begin(), names.end(), name) != names.end();
    EXPECT_EQ(committed, c.rc < 2) << joined(names);
    if (committed) {
      RunResult l = zelk({"list", "--format", "{path} {size}{NL}", name});
      std::vector<std::string> paths;
      std::istringstream in(l.out);
      for (std::string line; std::getline(in, line);) paths.push_back(line.substr(0, line.find(' ')));
      EXPECT_EQ(paths, c.items);
    }
  }
  // The foreign chunk list was dropped: the item's contents are the member's own data.
  RunResult x = zelk({"extract", "--stdout", "bad8", "foreign"});
  EXPECT_EQ(x.out, "own data");
  expect_check_clean();
}

TEST_F(TarCli, FiltersBySuffixAndFailingFilters) {
  if (!have("gzip")) GTEST_SKIP() << "gzip is not installed";
  rcreate();
  spit(work + "/t.tar", make_tar({{mem("f"), "gz data"}}));
  ASSERT_EQ(sh("gzip -c t.tar > t.tgz").exit_code, 0);
  RunResult r = zelk({"--debug", "import-tar", "g1", "t.tgz"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(has(r.err, "Automatically determined tar filter: gzip -d")) << r.err;
  EXPECT_EQ(zelk({"extract", "--stdout", "g1", "f"}).out, "gz data");
  // A filter that fails after reading: the error names it and its exit status, no archive.
  r = zelk({"import-tar", "--tar-filter", "sh -c 'cat; exit 3'", "g2", "t.tar"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "filter sh -c 'cat; exit 3' failed, rc=3")) << r.err;
  r = zelk({"export-tar", "--tar-filter", "false", "g1", "out.tar"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "failed, rc=1")) << r.err;
  r = zelk({"import-tar", "--tar-filter", "no-such-program-here", "g3", "t.tar"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_TRUE(has(r.err, "filter no-such-program-here: process creation failed")) << r.err;
  EXPECT_EQ(archives(), (std::vector<std::string>{"g1"}));
  // "-" with auto: raw tar on standard output.
  r = zelk({"export-tar", "g1", "-"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 1), "f");
  EXPECT_EQ(r.out.size() % tar::RECORDSIZE, 0u);
}

}  // namespace
}  // namespace zelk::test
