// The remote repository client: starts `zelk serve` on the far host through ssh (or locally
// for the "__testsuite__" host), negotiates the protocol and offers the store interface over
// the child's pipes with pipelined requests, preloading, asynchronous writes, an upload rate
// limit and the server's log lines re-emitted here. Owns the child and its pipes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "zelk/helpers/datastruct.h"
#include "zelk/helpers/msgpack.h"
#include "zelk/helpers/placeholders.h"
#include "zelk/helpers/process.h"
#include "zelk/logger.h"
#include "zelk/remote_protocol.h"
#include "zelk/repository_interface.h"
#include "zelk/version.h"

namespace zelk {

constexpr double RATELIMIT_PERIOD = 0.1;
constexpr size_t MAX_INFLIGHT = 100;
// Preloaded objects kept ahead of the reader. Objects of 8 MiB need several in flight to keep
// every stage of the ssh chain busy (16 MiB, two of them, left the link idle half the time).
constexpr double PRELOAD_AHEAD_BYTES = 64.0 * 1024 * 1024;

// Limits the bytes written per period of 0.1 s; a quiet spell banks at most two periods.
class SleepingBandwidthLimiter {
 public:
  using Clock = std::function<double()>;        // monotonic seconds
  using Sleep = std::function<void(double)>;    // sleeps that many seconds
  // `rate`: bytes per second; 0 means unlimited.
  explicit SleepingBandwidthLimiter(int64_t rate, Clock clock = {}, Sleep sleep = {});
  // How many of `wanted` bytes may be written now (sleeps when the quota is used up).
  size_t allowance(size_t wanted);
  // Books bytes that were written.
  void consumed(size_t n);
  // One write of at most the allowance: the count written, or -1 with errno.
  ssize_t write(int fd, std::string_view data);
  bool limited() const { return ratelimit_ > 0; }
  int64_t quota() const { return quota_; }

 private:
  int64_t ratelimit_;
  int64_t quota_;
  double last_;
  Clock clock_;
  Sleep sleep_;
};

// The most of one line of the server's standard error that is kept (with its end).
constexpr size_t MAX_REMOTE_LINE = 1024 * 1024;
// JSON lines nested deeper than this are not decoded (the server's records are flat).
constexpr int MAX_REMOTE_JSON_DEPTH = 32;
// Logger names from the server that get a logger of their own; records under other names
// (and names longer than MAX_REMOTE_LOGGER_NAME) go to the top logger.
constexpr size_t MAX_REMOTE_LOGGERS = 1000;
constexpr size_t MAX_REMOTE_LOGGER_NAME = 256;

// One line of the server's standard error: JSON log and progress records, "$LOG" text
// records and anything else, re-emitted here. `err` receives what is written directly.
// `whole` false: the start of a line that was cut, shown as text. A JSON line longer than
// MAX_REMOTE_LINE or nested deeper than MAX_REMOTE_JSON_DEPTH is shown as text too.
// Throws Error for a line that starts with "{" and is not a JSON object.
void handle_remote_line(std::string_view line, std::ostream& err, bool whole = true);

// One line of the server's standard error with its end; `cut`: only the start of a line
// longer than MAX_REMOTE_LINE, without its end (the rest of that line is dropped).
struct RemoteLine {
  std::string text;
  bool cut = false;
  bool operator==(const RemoteLine&) const = default;
};

// Cuts the server's standard error into lines, each kept with its end: LF, CR, or CR LF as
// one end. A CR that ends a piece waits for the next one, which may begin with its LF.
// Each byte is looked at once, and no line holds more than MAX_REMOTE_LINE bytes: an
// over-long line comes out cut as soon as it reaches the bound (at a character boundary).
class RemoteLineSplitter {
 public:
  // The lines that `data` completes or cuts.
  std::vector<RemoteLine> feed(std::string_view data);
  // At the end of the stream: the unfinished last line, if any.
  std::optional<std::string> finish();

 private:
  // Appends to the line, or cuts it when it would grow past the bound.
  void take(std::string_view piece, std::vector<RemoteLine>& lines);
  void end_line(std::vector<RemoteLine>& lines);
  std::string rest_;
  bool pending_cr_ = false;  // the line ends in a CR that a LF in the next piece may follow
  bool dropping_ = false;    // the line was cut: its rest is dropped up to its end
};

// What a remote repository takes from the command line.
struct RemoteArgs {
  std::optional<std::string> rsh;          // --rsh
  std::optional<std::string> remote_path;  // --remote-path
  std::vector<std::string> debug_topics;   // --debug-topic values
  std::optional<std::string> storage_quota;  // the command's --storage-quota text
  int64_t upload_ratelimit = 0;            // KiB/s
  int64_t upload_buffer = 0;               // MiB
};

// The ssh (or local) command line that runs the server for `location`: the ssh words, "-p"
// and the port, "--", the destination, then the server command shell-quoted into one
// word for the remote shell. For "__testsuite__" the remote path (when given) or the
// program itself, with "serve" and the options, run locally without a shell.
// `level` is the top logger's level. Throws Error for a destination starting with "-".
std::vector<std::string> remote_command_line(const Location& location, const RemoteArgs& args, Level level,
                                             const std::string& self_exe);

// "Got unexpected RPC data format from server:" data text (128 characters, or hex lines).
std::string unexpected_data_text(std::string_view data);
// The same for a decoded value of the wrong shape: its repr's first 128 characters, made
// without the rest of it.
std::string unexpected_value_text(const Value& v);

class RemoteRepository : public RepositoryInterface {
 public:
  // A server error without a local kind. Not an Error kind: the driver reports it.
  class RPCError : public virtual Exception {
   public:
    explicit RPCError(Value::Map reply);
    std::string_view name() const override { return "RPCError"; }
    std::string get_message() const override;
    bool traceback() const override;
    std::string exception_class() const;
    std::string exception_full() const;
    std::string sysinfo() const;
    const Value::Map& reply() const { return reply_; }

   private:
    const Value* find(std::string_view key) const;
    Value::Map reply_;
  };

  // Starts the child, negotiates, opens the repository and reads its info; an ordinary
  // failure on the way closes the child and propagates.
  RemoteRepository(const Location& location, bool create, std::optional<bool> exclusive,
                   std::optional<double> lock_wait, bool lock, bool append_only, bool make_parent_dirs,
                   const RemoteArgs& args);
  // A still-running child is closed here (a programming error: the scope should have done it).
  ~RemoteRepository() override;
  RemoteRepository(const RemoteRepository&) = delete;
  RemoteRepository& operator=(const RemoteRepository&) = delete;

  // Scope exit: with an error passing, rollback is sent (with a 30 s deadline); then the
  // traffic line is logged and the connection closed. Never throws with an error passing.
  void exit(std::exception_ptr error = nullptr);
  // Closes the child's input and output and waits for it, draining its standard error.
  void close();

  // ---- RepositoryInterface ----
  std::string repository_id() const override { return id_; }
  std::string location_text() const override { return location_.canonical_path(); }
  std::string key_filename() const override { return location_.to_key_filename(); }
  std::string load_key() override;
  void save_key(std::string_view keydata) override;
  std::string get(std::string_view id, bool read_data = true) override;
  ObjectCursor get_many(std::vector<std::string> ids, bool read_data = true, bool is_preloaded = false) override;
  void put(std::string_view id, std::string_view data, bool wait = true) override;
  void delete_(std::string_view id, bool wait = true) override;
  std::optional<Value> async_response(bool wait = true) override;
  void preload(const std::vector<std::string>& ids) override;
  size_t len() override;
  std::vector<std::string> list(std::optional<size_t> limit = std::nullopt,
                                std::optional<std::string> marker = std::nullopt) override;
  void commit(bool compact = false, double threshold = 0.1) override;
  void rollback() override;
  bool is_remote() const override { return true; }

  // ---- the rest of the store's operations ----
  Value::Map info();
  bool check(bool repair = false, double max_duration = 0);
  void destroy();
  void break_lock();
  std::vector<std::string> list(std::optional<size_t> limit, std::optional<std::string> marker, uint32_t mask,
                                uint32_t value);
  std::pair<std::vector<std::string>, Value> scan(std::optional<size_t> limit, const Value& state = Value());
  uint32_t flags(std::string_view id, uint32_t mask = 0xFFFFFFFFu, std::optional<uint32_t> value = std::nullopt);
  std::vector<uint32_t> flags_many(const std::vector<std::string>& ids, uint32_t mask = 0xFFFFFFFFu,
                                   std::optional<uint32_t> value = std::nullopt);
  std::optional<uint64_t> get_free_nonce();
  void commit_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce);

  const Location& location() const { return location_; }
  std::string id_str() const;
  int version() const { return version_; }
  bool append_only() const { return append_only_; }
  const VersionTuple& server_version() const { return server_version_; }
  uint64_t tx_bytes() const { return tx_bytes_; }
  uint64_t rx_bytes() const { return rx_bytes_; }
  uint64_t msgid() const { return msgid_; }
  pid_t child_pid() const { return proc_ ? proc_->pid() : -1; }

  // Raises RPCServerOutdated when the server is too old for `op` or one of its arguments.
  static void check_version(const VersionTuple& server, std::string_view op, const Value::Map& args);

  // One request cursor of the engine: results in request order.
  class Calls;
  // The request engine: `method` once per argument map.
  std::unique_ptr<Calls> call_many(std::string_view method, std::vector<Value::Map> args, bool wait = true,
                                   bool is_preloaded = false, bool async_wait = true);
  // The first result of one call.
  Value call(std::string_view method, Value::Map args, bool wait = true);

 private:
  struct Reply {
    bool error = false;
    Value result;
    Value::Map err;  // the error reply's entries
  };
  friend class Calls;
  [[noreturn]] void raise_reply_error(const Reply& r);
  Value gated(std::string_view op, Value::Map args, bool wait = true);
  void negotiate_and_open(bool create, std::optional<bool> exclusive, std::optional<double> lock_wait, bool lock,
                          bool append_only, bool make_parent_dirs);
  // One round of the engine's I/O: waits up to `timeout` for the pipes, then reads what is
  // there and (when `may_send`) writes queued requests. Returns after one round.
  void io_round(bool want_write, double timeout);
  void read_stdout();
  void read_stderr(bool at_close = false);
  // Re-emits one line of the server's standard error; throws Error when it is not UTF-8.
  void show_remote_line(const RemoteLine& line);
  void write_once();
  void store_reply(uint64_t id, Reply r);
  uint64_t queue_request(std::string_view method, const Value::Map& args);
  // Queues a get for the first id of the preload list.
  void queue_preload();
  // Whether one more preload may go out ahead: at most MAX_INFLIGHT whose objects are not yet
  // handed out, and about PRELOAD_AHEAD_BYTES of them by the size of recent replies, so
  // memory stays bounded.
  bool may_preload_ahead() const;
  // Whether the preloads ahead fell far enough below that bound to send a batch: topping up
  // one per claimed object would cost the ssh link a packet and a wake-up of every process on
  // it per object.
  bool preload_batch_due() const;
  double preload_bound() const;
  void preload_handed_out(uint64_t msgid);

  Location location_;
  RemoteArgs args_;
  std::optional<ChildProcess> proc_;
  std::string id_;
  int version_ = 0;
  bool append_only_ = false;
  VersionTuple server_version_{1, 0, 8, -1};
  bool map_form_ = false;
  bool short_open_ = false;  // the server takes "open" with four positional values only
  uint64_t msgid_ = 0;
  uint64_t tx_bytes_ = 0, rx_bytes_ = 0;
  EfficientCollectionQueue to_send_{1024 * 1024};
  RemoteLineSplitter stderr_lines_;
  std::deque<std::string> preload_ids_;
  std::unordered_map<std::string, std::deque<uint64_t>> chunkid_to_msgids_;
  std::unordered_set<uint64_t> preloads_out_;  // preload requests whose object is not handed out
  double reply_size_estimate_ = 1024.0 * 1024;
  std::unordered_set<uint64_t> outstanding_;  // ids sent whose reply has not come yet
  std::unordered_map<uint64_t, Reply> responses_;
  std::set<uint64_t> ignore_responses_;
  std::set<uint64_t> discard_responses_;  // replies of requests whose cursor was dropped
  std::deque<std::pair<uint64_t, Reply>> async_responses_;
  std::optional<double> shutdown_time_;
  SleepingBandwidthLimiter limiter_;
  size_t upload_buffer_size_ = 0;
  std::unique_ptr<Unpacker> unpacker_;
  std::string readbuf_;
  bool stdout_eof_ = false;
};

class RemoteRepository::Calls {
 public:
  // The next result; nullopt after the last. A server error raises its mapped error.
  std::optional<Value> next();
  // Dropped early: replies still awaited are discarded when they come.
  ~Calls();

 private:
  friend class RemoteRepository;
  Calls(RemoteRepository& r, std::string method, std::vector<Value::Map> args, bool wait, bool is_preloaded,
        bool async_wait);
  // A get of an id with an outstanding preload request awaits that request: true when mapped.
  bool map_preloaded(const Value::Map& a);
  // Maps the next gets that were preloaded, without any I/O.
  void claim_preloaded();
  // The steps of next(). The first call's: false when there is nothing to call.
  bool start(bool async);
  // Past the connection's shutdown time: stops waiting (done), true.
  bool shutdown_time_passed();
  // The reply of the oldest request awaited, when it came; the async reply waiting last.
  std::optional<Reply> take_reply_in_order();
  std::optional<Reply> take_async_reply();
  // The reply's result; raises its mapped error.
  Value result_of(Reply rep);
  // Whether a batch of preloads is due to go out.
  bool preload_wanted() const;
  // One I/O round, then, when writing was wanted, queues what fits and writes once.
  void io_round_and_send();
  // Queues calls and preloads within the bounds of this round; true when preloads were queued.
  bool queue_requests();
  // Queues the call at pos_ (or maps it to its preload); true when it must wait for the
  // preloads to go out first (pos_ stays).
  bool queue_next_call();
  RemoteRepository& r_;
  std::string method_;
  std::vector<Value::Map> args_;
  size_t pos_ = 0;
  bool wait_, is_preloaded_, async_wait_;
  std::deque<uint64_t> waiting_for_;
  bool done_ = false;
  bool started_ = false;
};

}  // namespace zelk
