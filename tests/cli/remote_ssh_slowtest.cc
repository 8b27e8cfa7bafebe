// Commands over a real OpenSSH connection: a private sshd on a free port of 127.0.0.1 with
// generated host and client keys, the whole repository life, a forced append-only serve
// command, and connections killed at random moments during create.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "cli/remote_workflow.h"

// Starts an sshd for each test with its own keys and configuration, and steers the command through
// it by an ssh command line passed in the environment. One client key may run any command; the
// other is bound to an append-only server for a single directory. Setup goes in a fixed order,
// keys, authorized_keys, configuration, then the daemon, and skips the test where OpenSSH cannot
// be used. The last test finds the processes of its own connection through /proc, kills one side
// during a create and then checks the repository over a new connection.
extern char** environ;

namespace zelk::test {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string. The /proc readers below rely on this, as a
// process may end between being listed and being read.
std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning because sshd has to bind the same port itself.
int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(s);
    return -1;
  }
  ::close(s);
  return ntohs(a.sin_port);
}

bool port_open(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// The command goes through a shell, which "command -v" needs as a shell builtin. Only exit status
// 0 counts as success.
bool run_quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A private sshd for the test user; stopped when the fixture ends.
struct Sshd : ::testing::Test {
  CliEnv env;
  std::string dir;
  int port = -1;
  // Stays -1 until the daemon is forked. TearDown also runs after a skipped SetUp and uses this to
  // tell whether there is anything to stop.
  pid_t pid = -1;
  std::string client_key, forced_key, allowed;

  void SetUp() override {
    dir = env.dir() + "/ssh";
    fs::create_directory(dir);
    if (!fs::exists("/usr/sbin/sshd") || !run_quiet("command -v ssh") || !run_quiet("command -v ssh-keygen"))
      GTEST_SKIP() << "OpenSSH (ssh, sshd, ssh-keygen) is not installed";
    client_key = dir + "/client";
    forced_key = dir + "/forced";
    for (const auto& k : {dir + "/host", client_key, forced_key})
      if (!run_quiet("ssh-keygen -q -t ed25519 -N '' -f " + k)) GTEST_SKIP() << "ssh-keygen failed";
    allowed = env.dir() + "/allowed";
    fs::create_directory(allowed);
    std::ofstream auth(dir + "/authorized_keys");
    auth << read_file(client_key + ".pub");
    // The command option makes sshd run this server whatever the client asks for, so the limits
    // hold even though the client sends its own command line.
    auth << "command=\"" << zelk_bin() << " serve --restrict-to-path " << allowed << " --append-only\" "
         << read_file(forced_key + ".pub");
    // Closing flushes the keys to disk before sshd can read them.
    auth.close();
    port = free_port();
    if (port < 0) GTEST_SKIP() << "no free port";
    // StrictModes is off because sshd would otherwise judge the ownership and modes of the test
    // directory, and root login is on so that the tests also work when run as root.
    std::ofstream cfg(dir + "/sshd_config");
    cfg << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir << "/host\n"
        << "AuthorizedKeysFile " << dir << "/authorized_keys\nStrictModes no\nUsePAM no\n"
        << "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPermitRootLogin yes\n"
        << "PidFile " << dir << "/sshd.pid\nLogLevel ERROR\nSubsystem sftp /bin/false\n";
    cfg.close();
    if (::geteuid() == 0) fs::create_directories("/run/sshd");  // the privilege separation directory
    pid = ::fork();
    // With -D sshd stays in the foreground, so pid is the daemon itself. If it detached, TearDown
    // would signal the wrong process and the ancestry test further down would find nothing.
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (dir + "/sshd_config").c_str(), "-E",
              (dir + "/sshd.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits at most 100 times 50 ms, about 5 seconds, and stops early if the daemon exits.
    for (int i = 0; i < 100 && !port_open(port); ++i) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        // The child has been reaped here, so its number may be reused. Clearing it keeps TearDown
        // from signalling a stranger.
        pid = -1;
        GTEST_SKIP() << "sshd did not start: " << read_file(dir + "/sshd.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!port_open(port)) GTEST_SKIP() << "sshd does not listen: " << read_file(dir + "/sshd.log");
  }
  void TearDown() override {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Host keys are new for each test, so none is remembered or checked, and BatchMode turns any
  // prompt into an error instead of a hang. The remote path makes the server side run the binary
  // under test.
  std::vector<std::pair<std::string, std::string>> ssh_env(const std::string& key) const {
    return {{"ZELK_RSH", "ssh -p " + std::to_string(port) + " -i " + key +
                             " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes"
                             " -o LogLevel=ERROR"},
            {"ZELK_REMOTE_PATH", zelk_bin()}};
  }
};

TEST_F(Sshd, WholeLifeOverSsh) {
  std::string repo = env.dir() + "/repo";
  // The port is not part of the URL; it comes from the ssh command in the environment. The
  // absolute path supplies the slash after the host.
  RemoteRun zelk{env, "ssh://127.0.0.1" + repo, ssh_env(client_key)};
  remote_workflow(env, zelk, repo);
}

TEST_F(Sshd, ForcedAppendOnlyCommand) {
  RemoteRun outside{env, "ssh://127.0.0.1" + env.dir() + "/outside", ssh_env(forced_key)};
  RunResult r = outside({"rcreate", "-e", "none"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(has(r.err, "Repository path not allowed: " + env.dir() + "/outside")) << r.err;
  EXPECT_FALSE(fs::exists(env.dir() + "/outside"));

  std::string repo = allowed + "/repo";
  RemoteRun zelk{env, "ssh://127.0.0.1" + repo, ssh_env(forced_key)};
  r = zelk({"rcreate", "-e", "repokey-aes-ocb"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string src = env.dir() + "/src";
  fs::create_directory(src);
  // Each file has its own letter and length, from 20000 bytes of "a" to 20019 of "t", so no two
  // are equal.
  for (int i = 0; i < 20; ++i) std::ofstream(src + "/f" + std::to_string(i)) << std::string(20000 + i, 'a' + i % 26);
  ASSERT_EQ(zelk({"create", "a1", src}).exit_code, 0);
  ASSERT_EQ(zelk({"create", "a2", src}).exit_code, 0);
  auto before = segment_files(repo);
  // With no segment files the loop at the end would pass without comparing anything.
  ASSERT_FALSE(before.empty());
  // The exit codes of these three commands are left open; what counts is that no existing segment
  // file is removed or altered. New files may appear.
  zelk({"delete", "-a", "a1"});
  zelk({"prune", "--keep-last", "1"});
  zelk({"compact"});
  auto after = segment_files(repo);
  for (const auto& [path, content] : before) {
    // Presence is tested first because after[path] would insert an empty entry for a missing file.
    ASSERT_TRUE(after.count(path)) << path << " was removed";
    EXPECT_EQ(after[path], content) << path << " was changed";
  }
}

// Pids of the processes whose command line starts with these words.
std::vector<pid_t> processes_running(const std::vector<std::string>& words) {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    // The kernel separates the arguments with NUL bytes, hence the split on '\0' below. An ended
    // process gives an empty list and fails the length test, which must come before the indexing.
    std::string cmd = read_file(e.path().string() + "/cmdline");
    std::vector<std::string> argv;
    std::stringstream ss(cmd);
    std::string w;
    while (std::getline(ss, w, '\0')) argv.push_back(w);
    if (argv.size() < words.size()) continue;
    bool match = true;
    for (size_t i = 0; i < words.size(); ++i) match = match && argv[i] == words[i];
    if (match) out.push_back(std::stoi(name));
  }
  return out;
}

pid_t parent_of(pid_t p) {
  std::string stat = read_file("/proc/" + std::to_string(p) + "/stat");
  // The process name sits in parentheses and may itself contain spaces or ")", so fields are
  // counted from the last one. For "12 (a b) S 7 ..." the rest starts at "S 7" and the parent is
  // 7.
  auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close_paren + 2));
  char state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Other tests run their own servers at the same time: only processes started under this
// test's sshd are ours to kill.
bool descends_from(pid_t p, pid_t ancestor) {
  // Climbs one parent at a time and ends at process 1 or at the -1 of a process that has gone. The
  // depth limit bounds the walk if processes change meanwhile.
  for (int depth = 0; p > 1 && depth < 64; ++depth) {
    p = parent_of(p);
    if (p == ancestor) return true;
  }
  return false;
}

// Looks at direct children only and compares the kernel's short process name, not the command
// line. Returns -1 if there is no such child, which callers must test before using it as a pid.
pid_t child_named(pid_t parent, const std::string& comm) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string stat = read_file(e.path().string() + "/stat");
    auto close_paren = stat.rfind(')');
    auto open_paren = stat.find('(');
    if (close_paren == std::string::npos || open_paren == std::string::npos) continue;
    std::string c = stat.substr(open_paren + 1, close_paren - open_paren - 1);
    std::istringstream rest(stat.substr(close_paren + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    if (ppid == parent && c == comm) return std::stoi(name);
  }
  return -1;
}

TEST_F(Sshd, KilledConnectionsLeaveARepositoryThatChecksClean) {
  std::string repo = env.dir() + "/repo";
  auto e = ssh_env(client_key);
  RemoteRun zelk{env, "ssh://127.0.0.1" + repo, e};
  ASSERT_EQ(zelk({"rcreate", "-e", "repokey-aes-ocb"}).exit_code, 0);
  std::string src = env.dir() + "/src";
  fs::create_directory(src);
  // The fixed seed repeats the file contents and the delays in every run, though where a kill
  // lands still depends on the machine.
  std::mt19937_64 rng(42);
  for (int i = 0; i < 60; ++i) {
    // Random data neither compresses nor deduplicates, so "base" really sends 60 files of 2 MiB.
    // The size is a multiple of 8, so the loop fills every byte.
    std::string data(2 << 20, '\0');
    for (size_t k = 0; k + 8 <= data.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&data[k], &v, 8);
    }
    std::ofstream(src + "/f" + std::to_string(i), std::ios::binary) << data;
  }
  ASSERT_EQ(zelk({"create", "base", src}).exit_code, 0);

  for (int trial = 0; trial < 10; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // New content each time, so that the run has real work to send.
    std::ofstream(src + "/t" + std::to_string(trial), std::ios::binary) << std::string(8 << 20, static_cast<char>(trial));
    std::string err_file = env.dir() + "/err" + std::to_string(trial);
    // Forked by hand because the pid is needed while the client is still running, to find its ssh
    // child. The environment therefore has to be set here too.
    pid_t client = ::fork();
    if (client == 0) {
      int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      for (const auto& [k, v] : e) ::setenv(k.c_str(), v.c_str(), 1);
      ::setenv("ZELK_PASSPHRASE", "secret", 1);
      ::setenv("ZELK_BASE_DIR", (env.dir() + "/base").c_str(), 1);
      ::setenv("ZELK_TESTONLY_WEAKEN_KDF", "1", 1);
      std::string name = "k" + std::to_string(trial);
      std::string url = "ssh://127.0.0.1" + repo;
      ::execl(zelk_bin().c_str(), "zelk", "create", "-r", url.c_str(), name.c_str(), src.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // The wide range spreads the kills over different stages of the run, and some may come after
    // it has finished.
    std::uniform_int_distribution<int> delay(150, 1500);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    // Even trials cut the client's ssh, odd ones the server process.
    if (trial % 2 == 0) {
      pid_t ssh = child_named(client, "ssh");
      // The test is essential: kill with -1 would signal every process this user may signal.
      if (ssh > 0) ::kill(ssh, SIGKILL);
    } else {
      for (pid_t p : processes_running({zelk_bin(), "serve"}))
        if (descends_from(p, pid)) ::kill(p, SIGKILL);
    }
    int status = 0;
    ::waitpid(client, &status, 0);
    // The client has to notice the break and exit by itself; death by a signal such as SIGPIPE
    // fails the test.
    ASSERT_TRUE(WIFEXITED(status)) << read_file(err_file);
    std::string err = read_file(err_file);
    // Status 0 is accepted, since the create may have finished before the kill.
    if (WEXITSTATUS(status) != 0) {
      EXPECT_EQ(WEXITSTATUS(status), 2) << err;
      EXPECT_TRUE(has(err, "Connection closed by remote host")) << err;
    }
    RunResult c = zelk({"check"});
    EXPECT_EQ(c.exit_code, 0) << c.err;
  }
  std::string out = env.dir() + "/out";
  fs::create_directory(out);
  RunOptions o;
  // Extraction writes below the working directory, so this run goes through env directly with its
  // own cwd.
  o.cwd = out;
  o.env = e;
  o.env.emplace_back("ZELK_PASSPHRASE", "secret");
  o.timeout_seconds = 300;
  RunResult x = env.run(zelk_bin(), {"extract", "-r", "ssh://127.0.0.1" + repo, "base"}, o);
  ASSERT_EQ(x.exit_code, 0) << x.err;
  for (int i = 0; i < 60; ++i) {
    std::string f = "/f" + std::to_string(i);
    // Archived paths lose their leading slash, so a source of /x/src is extracted to out/x/src.
    EXPECT_EQ(read_file(out + src + f), read_file(src + f)) << f;
  }
  RunResult l = zelk({"rlist"});
  EXPECT_EQ(l.exit_code, 0) << l.err;
}

}  // namespace
}  // namespace zelk::test
