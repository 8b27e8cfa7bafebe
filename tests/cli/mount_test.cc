// The mount and umount commands as real processes: the refusals before anything is mounted,
// the program name zelkfs, and real kernel mounts (one archive and all of them, the versions
// view, damaged files, signals, a detached mount holding the repository lock), compared
// with what extract produces.
#include <gtest/gtest.h>
#include <pwd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/mount_fixture.h"

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

TEST(MountCommand, RefusalsComeBeforeTheRepositoryIsOpened) {
  CliEnv env;
  RunOptions o;
  o.cwd = env.dir();
  o.env = {{"ZELK_REPO", env.dir() + "/no-such-repo"}, {"ZELK_PASSPHRASE", "x"}};
  ::mkdir((env.dir() + "/mnt").c_str(), 0755);

  RunResult r = env.run(ZELK_NOFUSE_BIN, {"mount", "mnt"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, "zelk mount not available: no FUSE support, ZELK_FUSE_IMPL=libfuse3.")) << r.err;

  RunOptions none = o;
  none.env.emplace_back("ZELK_FUSE_IMPL", " none ");
  r = env.run(zelk_bin(), {"mount", "mnt"}, none);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, "zelk mount not available: no FUSE support, ZELK_FUSE_IMPL= none .")) << r.err;

  RunOptions bogus = o;
  bogus.env.emplace_back("ZELK_FUSE_IMPL", "none,bogus");
  r = env.run(zelk_bin(), {"mount", "mnt"}, bogus);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, "unknown fuse implementation in ZELK_FUSE_IMPL: 'none,bogus'")) << r.err;
  EXPECT_TRUE(has_text(r.err, "fuse: unknown [none,bogus]")) << r.err;  // the system report does not fail

  std::ofstream(env.dir() + "/file") << "x";
  for (const char* bad : {"file", "missing"}) {
    r = env.run(zelk_bin(), {"mount", bad}, o);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(has_text(r.err, std::string(bad) + ": Mountpoint must be a writable directory")) << r.err;
  }
  r = env.run(zelk_bin(), {"mount", "-o", "versions", "-o", "ro", "mnt"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, "There can be only one.")) << r.err;

  // umount hands back the unmount program's status unchanged, also when it fails.
  RunResult direct = env.run("/bin/sh", {"-c", "fusermount -u mnt 2>/dev/null; echo $?"}, o);
  r = env.run(ZELK_NOFUSE_BIN, {"umount", "mnt"}, o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_EQ(std::to_string(r.exit_code) + "\n", direct.out);
}

TEST(MountCommand, UnderTheNameZelkfsOnlyMountExists) {
  CliEnv env;
  RunOptions o;
  o.cwd = env.dir();
  o.env = {{"ZELK_REPO", env.dir() + "/no-such-repo"}};
  const std::string zelkfs = std::string(ZELK_TEST_BIN_DIR) + "/zelkfs";
  RunResult r = env.run(zelkfs, {"--help"}, o);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(has_text(r.out, "Mount archive or an entire repository as a FUSE filesystem")) << r.out;
  EXPECT_TRUE(has_text(r.out, "MOUNTPOINT")) << r.out;
  EXPECT_TRUE(has_text(r.out, "--foreground")) << r.out;
  EXPECT_TRUE(has_text(r.out, "For more information, see zelk mount --help.")) << r.out;
  // A command name is just a mount point here.
  r = env.run(zelkfs, {"rlist"}, o);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, "rlist: Mountpoint must be a writable directory")) << r.err;
}

// A mount over the repository's directory, or one of its parents, would wait on itself in
// the kernel for ever (the mount serves from the directory it hides); the same for the
// object cache directory of a remote repository.
TEST(MountCommand, AMountPointCoveringTheRepositoryOrItsObjectCacheIsRefused) {
  CliEnv env;
  const std::string top = env.dir() + "/a", repo = top + "/b/repo", tmp = env.dir() + "/tmp";
  ::mkdir(top.c_str(), 0755);
  ::mkdir((top + "/b").c_str(), 0755);
  ::mkdir(tmp.c_str(), 0755);
  ASSERT_EQ(::symlink("a/b", (env.dir() + "/link").c_str()), 0);
  RunOptions o;
  o.cwd = env.dir();
  o.env = {{"ZELK_REPO", repo}, {"ZELK_PASSPHRASE", "x"}};
  ASSERT_EQ(env.run(zelk_bin(), {"rcreate", "-e", "none"}, o).exit_code, 0);
  char* real = ::realpath(repo.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  const std::string real_repo = real;
  std::free(real);
  // The bad own option stops a mount that got past the check before the kernel sees it,
  // so a regression fails here instead of hanging the machine.
  for (const std::string& mp : {repo, top + "/b", top, env.dir() + "/link", repo + "/data", std::string("a/b/..")}) {
    RunResult r = env.run(zelk_bin(), {"mount", "-o", "versions=maybe", mp}, o);
    EXPECT_EQ(r.exit_code, 2) << mp;
    EXPECT_TRUE(has_text(r.err, mp + ": Mountpoint must not be, lie inside or contain the repository directory " +
                                    real_repo))
        << r.err;
    EXPECT_FALSE(is_mounted(mp));
  }

  RunOptions remote = o;
  remote.env = {{"ZELK_REPO", "ssh://__testsuite__" + repo}, {"ZELK_REMOTE_PATH", zelk_bin()},
                {"ZELK_PASSPHRASE", "x"}, {"ZELK_RELOCATED_REPO_ACCESS_IS_OK", "yes"}, {"TMPDIR", tmp}};
  RunResult r = env.run(zelk_bin(), {"mount", "-o", "versions=maybe", tmp}, remote);
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, tmp + ": Mountpoint must not be, lie inside or contain the directory of the "
                                    "repository's local object cache "))
      << r.err;
  EXPECT_FALSE(is_mounted(tmp));
  // The cache directory went away with the refused command.
  EXPECT_EQ(env.run("/bin/sh", {"-c", "ls -A tmp"}, o).out, "");
}

class Mount : public MountFixture {
 protected:
  // A tree of every file type: hard links, a sparse file, xattrs, an ACL, a non-UTF-8 name,
  // a device and a FIFO, and a file of several chunks.
  void make_tree() {
    RunResult r = sh(
        "set -e; mkdir -p tree/dir/sub tree/empty; cd tree; echo hello > dir/a.txt; : > empty.file;"
        "head -c 20000000 /dev/urandom > dir/big; truncate -s 10000000 sparse; echo tail >> sparse;"
        "ln -s dir/a.txt link; ln -s /nowhere dangling; echo linked > h1; ln h1 h2; ln h1 dir/h3;"
        "mkfifo fifo; mknod chr c 1 3; printf 'bytes' > \"$(printf 'name\\377\\376')\";"
        "setfattr -n user.color -v blue dir/a.txt; setfattr -n user.empty dir/a.txt;"
        "setfacl -m u:nobody:r dir/a.txt; chmod 0751 dir/sub; touch -d '2001-02-03 04:05:06.123456789' dir/a.txt");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  void make_repo(const std::string& encryption = "repokey-aes-ocb") {
    RunResult r = zelk({"rcreate", "-e", encryption});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  // find and getfattr listings of a tree, for comparison.
  std::string listing(const std::string& dir) {
    RunResult r = sh("cd '" + dir +
                     "' && { find . -type d -printf '%P %y %m %T@ %U %G\\n';"
                     " find . ! -type d -printf '%P %y %m %s %T@ %U %G %n %l\\n';"
                     " getfattr -R -d -m '^user\\.' --absolute-names . 2>/dev/null | grep -v '^$' || true; } | LC_ALL=C sort");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
};

TEST_F(Mount, OneArchiveAndAllArchivesShowWhatExtractProduces) {
  make_tree();
  make_repo();
  ASSERT_EQ(zelk({"create", "a1", "tree"}).exit_code, 0);
  ASSERT_EQ(sh("echo more > tree/new").exit_code, 0);
  ASSERT_EQ(zelk({"create", "a2", "tree"}).exit_code, 0);
  ASSERT_EQ(sh("mkdir ext && cd ext && ZELK_REPO=" + repo + " " + zelk_bin() + " extract a1").exit_code, 0);

  ZELK_START_MOUNT({"-a", "a1"});
  EXPECT_EQ(sh("ls " + mnt).out, "a1\n");
  std::string want = listing(env.dir() + "/ext/tree"), got = listing(mnt + "/a1/tree");
  EXPECT_EQ(got, want);
  EXPECT_TRUE(has_text(got, "dir/h3 f 644 7 ")) << got;
  EXPECT_TRUE(has_text(got, "user.color=\"blue\"")) << got;
  RunResult cmp = sh("cd ext/tree && find . -type f -exec cmp {} '" + mnt + "/a1/tree/{}' \\; && echo same");
  EXPECT_EQ(cmp.out, "same\n") << cmp.out << cmp.err;
  EXPECT_EQ(sh("stat -c '%t,%T %h' " + mnt + "/a1/tree/chr " + mnt + "/a1/tree/h1").out, "1,3 1\n0,0 3\n");
  RunResult u = zelk({"umount", mnt});
  EXPECT_EQ(u.exit_code, 0) << u.err;
  EXPECT_EQ(wait_foreground(), 0) << log();
  EXPECT_FALSE(is_mounted(mnt));

  ZELK_START_MOUNT({});
  EXPECT_EQ(sh("ls " + mnt).out, "a1\na2\n");
  EXPECT_EQ(sh("cat " + mnt + "/a2/tree/new").out, "more\n");
  EXPECT_EQ(listing(mnt + "/a1/tree"), want);
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_EQ(wait_foreground(), 0) << log();
}

TEST_F(Mount, DetachedVersionsViewHoldsTheLockUntilUnmounted) {
  make_repo();
  ASSERT_EQ(sh("mkdir t && echo one > t/f.txt && echo same > t/keep").exit_code, 0);
  ASSERT_EQ(zelk({"create", "v1", "t"}).exit_code, 0);
  ASSERT_EQ(zelk({"create", "v2", "t"}).exit_code, 0);
  ASSERT_EQ(sh("echo two > t/f.txt").exit_code, 0);
  ASSERT_EQ(zelk({"create", "v3", "t"}).exit_code, 0);

  RunResult m = zelk({"mount", "-o", "versions,umask=0227", mnt});
  if (m.exit_code == 2 && has_text(m.err, "cannot mount")) GTEST_SKIP() << "mounting is not permitted here";
  ASSERT_EQ(m.exit_code, 0) << m.err;
  ASSERT_TRUE(is_mounted(mnt));
  EXPECT_EQ(sh("ls " + mnt + "/t/f.txt " + mnt + "/t/keep").out,
            mnt + "/t/f.txt:\nf.00001.txt\nf.00002.txt\n\n" + mnt + "/t/keep:\nkeep.00001\n");
  EXPECT_EQ(sh("cat " + mnt + "/t/f.txt/f.00001.txt " + mnt + "/t/f.txt/f.00002.txt").out, "one\ntwo\n");
  EXPECT_EQ(sh("stat -c %a " + mnt + "/t/f.txt").out, "550\n");

  // The background process holds the repository lock: a delete waits and gives up.
  RunResult d = zelk({"--lock-wait", "1", "delete", "-a", "v1"});
  EXPECT_EQ(d.exit_code, 2) << d.err;
  EXPECT_TRUE(has_text(d.err, "lock")) << d.err;

  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_TRUE(wait_unmounted(mnt));
  // Once the background process has ended, the lock is free again.
  d = zelk({"--lock-wait", "30", "delete", "-a", "v1"});
  EXPECT_EQ(d.exit_code, 0) << d.err;
}

TEST_F(Mount, SignalsEndAForegroundMountAsTheyShould) {
  make_repo();
  ASSERT_EQ(sh("mkdir t && echo x > t/f").exit_code, 0);
  ASSERT_EQ(zelk({"create", "a", "t"}).exit_code, 0);

  // The first Ctrl-C only asks; the second unmounts cleanly.
  ZELK_START_MOUNT({});
  ::kill(fg, SIGINT);
  // Delivered means its handler has run: the mount must still be up and serving.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (signal_pending_in(fg, SIGINT) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_FALSE(signal_pending_in(fg, SIGINT));
  EXPECT_TRUE(is_mounted(mnt));
  EXPECT_EQ(sh("cat " + mnt + "/a/t/f").out, "x\n");
  ::kill(fg, SIGINT);
  EXPECT_EQ(wait_foreground(), 0) << log();
  EXPECT_FALSE(is_mounted(mnt));

  // SIGTERM stops serving and leaves the mount point mounted.
  ZELK_START_MOUNT({});
  ::kill(fg, SIGTERM);
  EXPECT_EQ(wait_foreground(), 128 + SIGTERM) << log();
  EXPECT_TRUE(is_mounted(mnt));
}

TEST_F(Mount, DamagedFilesFailWithEioUntilAllowedAndTheRestReadsFine) {
  make_repo("none");
  ASSERT_EQ(sh("mkdir t && head -c 300000 /dev/urandom > t/victim && echo fine > t/other").exit_code, 0);
  ASSERT_EQ(zelk({"create", "--compression", "none", "a", "t"}).exit_code, 0);
  // Flip one byte of the victim's contents in the segment file.
  RunResult flip = sh(
      "python3 - <<'EOF'\n"
      "import glob\n"
      "victim = open('t/victim','rb').read()[1000:1064]\n"
      "for seg in glob.glob('repo/data/*/*'):\n"
      "    data = bytearray(open(seg,'rb').read())\n"
      "    at = data.find(victim)\n"
      "    if at >= 0:\n"
      "        data[at] ^= 0xff\n"
      "        open(seg,'wb').write(bytes(data))\n"
      "        print('flipped')\n"
      "EOF");
  ASSERT_EQ(flip.out, "flipped\n") << flip.err;

  ZELK_START_MOUNT({});
  EXPECT_TRUE(has_text(sh("cat " + mnt + "/a/t/victim >/dev/null").err, "Input/output error"));
  EXPECT_EQ(sh("cat " + mnt + "/a/t/other").out, "fine\n");
  EXPECT_EQ(sh("cat " + mnt + "/a/t/other").out, "fine\n");
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_EQ(wait_foreground(), 0) << log();

  RunResult rep = zelk({"check", "--repair"}, 300);
  ASSERT_LE(rep.exit_code, 1) << rep.err;

  ZELK_START_MOUNT({});
  EXPECT_TRUE(has_text(sh("cat " + mnt + "/a/t/victim >/dev/null").err, "Input/output error"));
  EXPECT_EQ(sh("cat " + mnt + "/a/t/other").out, "fine\n");
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_EQ(wait_foreground(), 0) << log();
  EXPECT_TRUE(has_text(log(), "File has damaged (all-zero) chunks. Try running zelk check --repair.")) << log();

  ZELK_START_MOUNT({"-o", "allow_damaged_files"});
  EXPECT_EQ(sh("cmp -n 300000 /dev/zero " + mnt + "/a/t/victim && echo zeros").out, "zeros\n");
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_EQ(wait_foreground(), 0) << log();
}

// A table line "REPO MNT fuse.zelkfs nodev,noexec": mount(8) runs mount.fuse3 (with a PATH
// of its own, so the test calls mount.fuse3 as mount(8) does), which runs "zelkfs REPO MNT
// -o rw,nodev,noexec,suid"; without nodev it adds dev as well.
TEST_F(Mount, TableLinesWorkThroughMountFuse) {
  if (std::system("command -v mount.fuse3 >/dev/null 2>&1") != 0) GTEST_SKIP() << "mount.fuse3 is not installed";
  make_repo();
  ASSERT_EQ(sh("mkdir t && echo x > t/f").exit_code, 0);
  ASSERT_EQ(zelk({"create", "a", "t"}).exit_code, 0);
  const std::string path = std::string("PATH=") + ZELK_TEST_BIN_DIR + ":$PATH ";
  for (const std::string table : {"rw,nodev,noexec", "rw"}) {
    SCOPED_TRACE(table);
    RunResult m = sh("env -u ZELK_REPO " + path + "mount.fuse3 " + repo + " " + mnt + " -t fuse.zelkfs -o " + table);
    if (m.exit_code != 0 && has_text(m.err, "cannot mount")) GTEST_SKIP() << "mounting is not permitted here";
    ASSERT_EQ(m.exit_code, 0) << m.out << m.err;
    ASSERT_TRUE(is_mounted(mnt));
    EXPECT_EQ(sh("cat " + mnt + "/a/t/f").out, "x\n");
    RunResult opts = sh("awk '$2 == \"" + mnt + "\" { print $4 }' /proc/mounts");
    std::vector<std::string> words;
    std::stringstream list(opts.out.substr(0, opts.out.find('\n')));
    for (std::string w; std::getline(list, w, ',');) words.push_back(w);
    auto has_word = [&](const std::string& w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    for (const char* w : {"ro", "nodev", "nosuid"}) EXPECT_TRUE(has_word(w)) << w << " in " << opts.out;
    for (const char* w : {"rw", "dev", "suid"}) EXPECT_FALSE(has_word(w)) << w << " in " << opts.out;
    EXPECT_EQ(has_word("noexec"), table == "rw,nodev,noexec") << opts.out;
    EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
    ASSERT_TRUE(wait_unmounted(mnt));
  }

  // With ZELK_REPO set, zelkfs MOUNTPOINT PATH is as before: the second word is a path.
  RunResult z = sh(path + "zelkfs " + mnt + " t/f");
  ASSERT_EQ(z.exit_code, 0) << z.err;
  ASSERT_TRUE(is_mounted(mnt));
  EXPECT_EQ(sh("ls " + mnt + "/a/t").out, "f\n");
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_TRUE(wait_unmounted(mnt));
}

// The table lines of `mount --help`, through mount(8) and mount.fuse3 with the program as
// `cmake --install` puts it, as root and as a user. mount.fuse3 runs the helper with no PATH
// (so /bin/sh searches its built-in list, /usr/local/bin among it) and, for a user, with
// HOME=/root. The install goes to a temporary prefix, which a private mount namespace shows
// at /usr/local/bin; /etc/fstab and /etc/passwd (for a user of the test's own) are bound
// over likewise, so the system is left as it was.
TEST_F(Mount, HelpTableLinesWorkWithTheInstalledProgramAsRootAndAsAUser) {
  for (const char* tool : {"mount.fuse3", "cmake", "unshare", "setpriv", "fusermount3"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << tool << " is not installed";
  if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no private mount namespace here";
  for (const char* path : {"/usr/local/bin", "/etc/fstab", "/etc/passwd"})
    if (::access(path, F_OK) != 0) GTEST_SKIP() << path << " is missing, nothing to bind over";
  const std::string dir = env.dir();
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);  // the user walks into it
  const std::string prefix = dir + "/prefix";
  RunResult inst = sh("cmake --install '" + std::string(ZELK_TEST_BIN_DIR) + "' --prefix '" + prefix + "'");
  ASSERT_EQ(inst.exit_code, 0) << inst.out << inst.err;
  for (const char* prog : {"zelk", "zelk-nofuse", "zelkfs"})
    EXPECT_EQ(::access((prefix + "/bin/" + prog).c_str(), X_OK), 0) << prog << "\n" << inst.out;
  std::error_code ec;
  EXPECT_EQ(fs::read_symlink(prefix + "/bin/zelkfs", ec).string(), "zelk") << ec.message();

  // An unused uid, whose home exists only in this test.
  uid_t uid = 61000;
  while (::getpwuid(uid)) ++uid;
  const std::string user = std::to_string(uid), home = dir + "/home";
  make_repo();
  const std::string urepo = dir + "/urepo", umnt = dir + "/umnt";
  ASSERT_EQ(sh("mkdir t && echo x > t/f").exit_code, 0);
  ASSERT_EQ(zelk({"create", "a", "t"}).exit_code, 0);
  ASSERT_EQ(sh("cp -a repo urepo && mkdir umnt home && chown -R " + user + ":" + user + " urepo umnt home && "
               "cp /etc/passwd passwd && echo 'zelkfstab:x:" + user + ":" + user + "::" + home +
               ":/bin/sh' >> passwd")
                .exit_code,
            0);

  RunResult help = zelk({"mount", "--help"});
  ASSERT_EQ(help.exit_code, 0) << help.err;
  std::string table, root_line, user_line;
  std::istringstream lines(help.out);
  for (std::string l; std::getline(lines, l);) {
    if (!has_text(l, "fuse.zelkfs")) continue;
    l = l.substr(l.find_first_not_of(' '));
    const bool for_user = has_text(l, ",user");
    (for_user ? user_line : root_line) = l;
    l.replace(l.find("/path/to/repo"), 13, for_user ? urepo : repo);
    l.replace(l.find("/mnt/point"), 10, for_user ? umnt : mnt);
    table += l + "\n";
  }
  ASSERT_FALSE(root_line.empty() || user_line.empty()) << help.out;
  std::ofstream(dir + "/fstab") << table;
  // A stock system lets every user open /dev/fuse (mode 0666); where it does not, the
  // namespace gets a node of that mode in its place.
  std::string fuse_dev = "/dev/fuse";
  struct stat dev {};
  ASSERT_EQ(::stat("/dev/fuse", &dev), 0);
  if ((dev.st_mode & 0666) != 0666) {
    fuse_dev = dir + "/fuse";
    if (::mknod(fuse_dev.c_str(), S_IFCHR | 0666, dev.st_rdev) != 0 || ::chmod(fuse_dev.c_str(), 0666) != 0)
      GTEST_SKIP() << "a user cannot open /dev/fuse here";
  }

  // Each mount ends when its file system is unmounted; the script waits for that before the
  // namespace goes (the last lock of a repository takes its roster with it).
  const std::string wait_unlocked = "for i in $(seq 600); do [ -e \"$1/lock.roster\" ] || exit 0; sleep 0.05; "
                                    "done; echo \"$1 still locked\" >&2; exit 1";
  const std::string script =
      "set -e\n"
      "mount --bind prefix/bin /usr/local/bin\n"
      "mount --bind fstab /etc/fstab\n"
      "mount --bind passwd /etc/passwd\n"
      "mount --bind " + fuse_dev + " /dev/fuse\n"
      "trap 'umount -l " + mnt + " " + umnt + " 2>/dev/null || true' EXIT\n"
      "unlocked() { sh -c '" + wait_unlocked + "' - \"$1\"; }\n"
      "echo root:; env -u ZELK_REPO PATH=/usr/bin:/bin mount " + mnt + "\n"
      "cat " + mnt + "/a/t/f\n"
      "fusermount3 -u " + mnt + "\n"
      "unlocked " + repo + "\n"
      "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups sh -c 'exec 3<>/dev/fuse' || exit 77\n"
      "echo user:; env -u ZELK_REPO -u ZELK_BASE_DIR -u XDG_CONFIG_HOME -u XDG_CACHE_HOME PATH=/usr/bin:/bin "
      "setpriv --reuid=" + user + " --regid=" + user + " --clear-groups sh -ec 'mount " + umnt + "; cat " + umnt +
      "/a/t/f; fusermount3 -u " + umnt + "'\n"
      "unlocked " + urepo + "\n"
      "ls -d home/.cache/zelk home/.config/zelk\n";
  RunOptions o;
  o.env = repo_env();
  o.cwd = dir;
  o.timeout_seconds = 300;
  RunResult r = env.run("/usr/bin/unshare", {"-m", "/bin/sh", "-c", script}, o);
  if (r.exit_code == 77) GTEST_SKIP() << "a user cannot open /dev/fuse here";
  EXPECT_EQ(r.exit_code, 0) << root_line << "\n" << user_line << "\n" << r.out << r.err;
  EXPECT_EQ(r.out, "root:\nx\nuser:\nx\nhome/.cache/zelk\nhome/.config/zelk\n") << r.err;
}

// "tar -C d -cf x.tar ." names its members "./", "./sub/", "./sub/f": imported, they are
// the tree itself, and the mount shows all of it.
TEST_F(Mount, ATarOfDotImportsUnderPlainNamesAndMountsWhole) {
  if (std::system("tar --version 2>/dev/null | grep -q 'GNU tar'") != 0) GTEST_SKIP() << "GNU tar is not installed";
  make_repo();
  ASSERT_EQ(sh("mkdir -p d/sub && echo f > d/sub/f && echo top > d/top && tar -C d -cf x.tar .").exit_code, 0);
  RunResult r = zelk({"import-tar", "t", "x.tar"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(sh(zelk_bin() + " list --format '{path}{NL}' t | LC_ALL=C sort").out, "sub\nsub/f\ntop\n");
  ZELK_START_MOUNT({});
  EXPECT_EQ(sh("cd " + mnt + "/t && find . | LC_ALL=C sort && cat sub/f").out, ".\n./sub\n./sub/f\n./top\nf\n");
  EXPECT_EQ(zelk({"umount", mnt}).exit_code, 0);
  EXPECT_EQ(wait_foreground(), 0) << log();
}

TEST_F(Mount, AnInvalidOwnOptionMountsNothing) {
  make_repo();
  RunResult r = zelk({"mount", "-o", "ro,allow_damaged_files=maybe", mnt});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has_text(r.err, "unsupported value in option: allow_damaged_files=maybe")) << r.err;
  EXPECT_FALSE(is_mounted(mnt));
}

}  // namespace
}  // namespace zelk::test
