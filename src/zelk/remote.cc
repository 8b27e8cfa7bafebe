/*
 * Drives a repository on another host by running a `serve` process, by default through ssh, and
 * exchanging msgpack requests and replies over its pipes. The constructor starts the process,
 * negotiates the protocol form and opens the repository; operations then pack their arguments into
 * maps and pass them through gated() or call_many() to a Calls object. Its next() queues requests,
 * runs poll rounds and gives replies in request order, while read_stdout() files each reply under
 * its message id in state shared by all Calls. Server log lines arrive on standard error and are
 * shown locally. close() ends the process and may be called again.
 */
#include "zelk/remote.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <nlohmann/json.hpp>
#include <thread>

#include "zelk/constants.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/repr.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/text.h"
#include "zelk/platform/os.h"
#include "zelk/remote_server.h"
#include "zelk/repository.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.remote");

void sleep_seconds(double s) {
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

// write_once(), read_stdout() and read_stderr() rely on this: they take EAGAIN as "nothing more
// now". read_stderr(true) loops until it sees that or the end, so it would hang on a blocking
// descriptor.
void set_nonblocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

// Gives the first entry with this string key; keys of other kinds are passed over. The pointer
// leads into the map, so it is good only until the map is changed, moved or destroyed.
const Value* map_get(const Value::Map& m, std::string_view key) {
  for (const auto& [k, v] : m)
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

Value* map_find(Value::Map& m, std::string_view key) {
  for (auto& [k, v] : m)
    if (k.is_str() && k.as_str() == key) return &v;
  return nullptr;
}

Value version_value(const VersionTuple& v) {
  Value::List l;
  for (int64_t e : v) l.emplace_back(e);
  return Value(std::move(l));
}

// A value as the outdated-server message shows it ("True", "0", "0.5").
std::string value_text(const Value& v) {
  if (v.is_str()) return v.as_str();
  return repr(v);
}

// Shell-quotes one word for the remote shell (as sh reads it).
std::string shell_quote(std::string_view w) {
  if (w.empty()) return "''";
  bool safe = true;
  for (unsigned char c : w)
    if (!(std::isalnum(c) || std::string_view("@%+=:,./_-").find(static_cast<char>(c)) != std::string_view::npos))
      safe = false;
  if (safe) return std::string(w);
  std::string out = "'";
  for (char c : w) {
    // Nothing can be escaped inside single quotes, so a quote closes them, adds itself in double
    // quotes and opens them again: it's becomes 'it'"'"'s'.
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  return out + "'";
}

// Converts recursively, so the caller must bound the depth first, as handle_remote_line() does.
// Unsigned numbers have their own case because values above the int64_t maximum would not survive
// the signed one. Objects keep their member order.
Value json_to_value(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value(j.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return Value(j.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return Value(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      Value::List l;
      for (const auto& e : j) l.push_back(json_to_value(e));
      return Value(std::move(l));
    }
    case nlohmann::json::value_t::object: {
      Value::Map m;
      for (auto it = j.begin(); it != j.end(); ++it) m.emplace_back(Value(it.key()), json_to_value(it.value()));
      return Value(std::move(m));
    }
    default:
      return Value();
  }
}

// An unknown name, and NOTSET, count as CRITICAL, so a message whose level cannot be read is not
// filtered out as unimportant.
Level level_or_critical(std::string_view name) {
  auto l = level_from_name(name);
  return l && *l != Level::NOTSET ? *l : Level::CRITICAL;
}

// Whether the JSON text nests arrays and objects deeper than `limit` (brackets inside
// strings do not count). Decoding goes by recursion: a deep line would exhaust the stack.
bool nests_deeper_than(std::string_view text, int limit) {
  // Brackets are counted, not matched. With limit 2, `[[1]]` reaches depth 2 and passes, while the
  // third bracket of `[[[` gives true at once. An escaped quote does not end a string, so brackets
  // after it still do not count.
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      if (++depth > limit) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

// The logger for a name the server's line gives. Loggers live as long as the process, so a
// server that sends ever new names would make the client grow without end: only the first
// MAX_REMOTE_LOGGERS names (of reasonable length) get loggers, later ones the top logger.
LazyLogger remote_logger(const std::string& name) {
  static std::unordered_set<std::string> made;
  if (name == "root" || name.empty()) return create_logger("");
  // Known names are looked up before the cap is tested, so they keep their loggers once the set is
  // full.
  if (made.count(name)) return create_logger(name);
  if (made.size() >= MAX_REMOTE_LOGGERS || name.size() > MAX_REMOTE_LOGGER_NAME) return create_logger("");
  made.insert(name);
  return create_logger(name);
}

// Puts newlines between the entries, none after the last. Null, or a value that is not a list,
// gives an empty text.
std::string join_lines(const Value* v) {
  std::string out;
  if (!v || v->kind() != Value::Kind::List) return out;
  bool first = true;
  for (const Value& e : v->as_list()) {
    if (!first) out += "\n";
    first = false;
    out += e.is_str() ? e.as_str() : repr_head(e, 128);  // a server sends texts here
  }
  return out;
}

std::string self_executable() {
  char buf[4096];
  ssize_t n = os::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "zelk";
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

// ---------------------------------------------------------------- limiter

SleepingBandwidthLimiter::SleepingBandwidthLimiter(int64_t rate, Clock clock, Sleep sleep)
    : clock_(clock ? std::move(clock) : Clock([] { return monotonic(); })), sleep_(sleep ? std::move(sleep) : Sleep(sleep_seconds)) {
  // The rate, in bytes per second, becomes a budget per period, and the first period starts with a
  // full one. Zero or a negative rate means no limit, which allowance() and consumed() both test
  // for.
  ratelimit_ = rate > 0 ? static_cast<int64_t>(static_cast<double>(rate) * RATELIMIT_PERIOD) : 0;
  quota_ = ratelimit_;
  last_ = clock_();
}

// Tells how many of the wanted bytes may go out now, sleeping out the period when the budget is
// spent. Unused budget carries over up to two periods' worth: with 100 per period and 30 left, the
// next period gives 130, and another idle one 200, not 230.
size_t SleepingBandwidthLimiter::allowance(size_t wanted) {
  if (ratelimit_ <= 0) return wanted;
  double now = clock_();
  if (now - last_ >= RATELIMIT_PERIOD) {
    quota_ = std::min(quota_ + ratelimit_, 2 * ratelimit_);
    last_ = now;
  }
  if (quota_ == 0) {
    sleep_(last_ + RATELIMIT_PERIOD - now);
    quota_ += ratelimit_;
    last_ = clock_();
  }
  return std::min<size_t>(wanted, static_cast<size_t>(quota_));
}

// Subtracts at most what is left, so the budget does not go below zero and the test for 0 in
// allowance() holds.
void SleepingBandwidthLimiter::consumed(size_t n) {
  if (ratelimit_ > 0) quota_ -= std::min<int64_t>(quota_, static_cast<int64_t>(n));
}

// May write less than given, because of the budget or the pipe; the caller keeps the rest. Nothing
// runs after a failed write, so errno is still the write's when the caller reads it.
ssize_t SleepingBandwidthLimiter::write(int fd, std::string_view data) {
  size_t n = allowance(data.size());
  ssize_t w = ::write(fd, data.data(), n);
  if (w > 0) consumed(static_cast<size_t>(w));
  return w;
}

// ---------------------------------------------------------------- remote lines

void handle_remote_line(std::string_view line, std::ostream& err, bool whole) {
  // Three forms are tried in order: a JSON object, a $LOG line and plain text. A cut line is not
  // parsed, since its end is missing. A JSON line that is too long or nested too deep is treated
  // as plain text.
  if (whole && !line.empty() && line.front() == '{' && line.size() <= MAX_REMOTE_LINE &&
      !nests_deeper_than(line, MAX_REMOTE_JSON_DEPTH)) {
    nlohmann::ordered_json j;
    try {
      j = nlohmann::ordered_json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      throw Error("The server sent a line that is not valid JSON: " + std::string(e.what()));
    }
    if (!j.is_object()) throw Error("The server sent a JSON line that is not an object");
    Value obj = json_to_value(j);
    Value::Map& m = obj.as_map();
    const Value* type = map_get(m, "type");
    std::string t = type && type->is_str() ? type->as_str() : "";
    // Changes the message inside `obj`, so the record written afterwards keeps the server's other
    // members and their order.
    auto set_message = [&m](const std::string& msg) {
      for (auto& [k, v] : m)
        if (k.is_str() && k.as_str() == "message") v = Value(msg);
    };
    const Value* msgv = map_get(m, "message");
    std::string msg = msgv && msgv->is_str() ? msgv->as_str() : "";
    if (t == "log_message") {
      const Value* ln = map_get(m, "levelname");
      Level level = level_or_critical(ln && ln->is_str() ? ln->as_str() : "");
      const Value* nm = map_get(m, "name");
      std::string name = nm && nm->is_str() ? nm->as_str() : "";
      LazyLogger target = remote_logger(name);
      std::string text = "Remote: " + msg;
      if (logging_json() && target.isEnabledFor(level)) {
        set_message(text);
        err << json_line(obj) << "\n" << std::flush;
      } else {
        target.log(level, {}, text, {});
      }
      return;
    }
    if (t == "progress_message" || t == "progress_percent") {
      // The local progress setting decides, whatever the server sends. In text mode a record
      // without a message prints nothing, and the carriage return lets the next update overwrite
      // this one.
      if (!create_logger("zelk.output.progress").isEnabledFor(Level::INFO)) return;
      if (logging_json()) {
        if (msgv) set_message("Remote: " + msg);
        err << json_line(obj) << "\n" << std::flush;
      } else if (msgv) {
        err << "Remote: " << msg << "\r" << std::flush;
      }
      return;
    }
    logger.warning("Dropped remote log message with unknown type %r: %s", t, std::string(line));
    return;
  }
  // `$LOG INFO zelk.repository compacting` gives level INFO, logger zelk.repository and message
  // "compacting". If the text after the level starts with "Remote:", it holds no logger name, and
  // all of it goes to the top logger.
  if (whole && line.substr(0, 5) == "$LOG ") {
    std::string s(rstrip(line));
    size_t a = s.find(' ');
    size_t b = s.find(' ', a + 1);
    std::string level_text = b == std::string::npos ? s.substr(a + 1) : s.substr(a + 1, b - a - 1);
    std::string rest = b == std::string::npos ? "" : s.substr(b + 1);
    Level level = level_or_critical(level_text);
    if (rest.rfind("Remote:", 0) == 0) {
      create_logger("").log(level, {}, rest, {});
      return;
    }
    size_t c = rest.find(' ');
    std::string name = c == std::string::npos ? rest : rest.substr(0, c);
    std::string msg = c == std::string::npos ? "" : rest.substr(c + 1);
    remote_logger(name).log(level, {}, msg, {});
    return;
  }
  // In JSON mode a plain line is wrapped in a log record, so readers of standard error still get
  // JSON. In text mode the line keeps its own ending, so a carriage return still overwrites; a cut
  // line has none and gets a newline.
  if (logging_json()) {
    create_logger("").log(Level::WARNING, {}, "Remote: " + std::string(strip(line)), {});
  } else {
    err << "Remote: " << line << (whole ? "" : "\n") << std::flush;
  }
}

// Splits at LF, CR or CR LF and gives lines with their endings; unfinished text stays in rest_ for
// the next call. After a CR the line is held until the next byte is seen: "a\r" gives nothing yet,
// and a following "\nb\n" gives "a\r\n" and "b\n".
std::vector<RemoteLine> RemoteLineSplitter::feed(std::string_view data) {
  std::vector<RemoteLine> lines;
  size_t i = 0;
  while (i < data.size()) {
    if (pending_cr_) {
      pending_cr_ = false;
      if (data[i] == '\n') {
        take(data.substr(i, 1), lines);
        ++i;
      }
      end_line(lines);
      continue;
    }
    size_t end = data.find_first_of("\r\n", i);
    if (end == std::string_view::npos) {
      take(data.substr(i), lines);
      break;
    }
    take(data.substr(i, end + 1 - i), lines);
    i = end + 1;
    if (data[end] == '\r') {
      pending_cr_ = true;  // its LF may start the next piece
      continue;
    }
    end_line(lines);
  }
  return lines;
}

// Collects the current line up to MAX_REMOTE_LINE bytes. A piece that passes the bound sends the
// line out at once as cut, and the rest is dropped until end_line(), so a line without an end
// cannot grow the buffer.
void RemoteLineSplitter::take(std::string_view piece, std::vector<RemoteLine>& lines) {
  if (dropping_) return;
  if (rest_.size() + piece.size() <= MAX_REMOTE_LINE) {
    rest_.append(piece);
    return;
  }
  rest_.append(piece.substr(0, MAX_REMOTE_LINE - rest_.size()));
  // Cut before a character that the bound split.
  size_t lead = rest_.size();
  while (lead > 0 && rest_.size() - lead < 4 && (static_cast<unsigned char>(rest_[lead - 1]) & 0xC0) == 0x80) --lead;
  // If only two bytes of a three-byte character fit, `lead` stops just after its first byte, the
  // length 3 runs past the end, and both bytes are removed. A complete last character stays.
  // show_remote_line() refuses invalid UTF-8, so half a character would turn a long line into an
  // error.
  if (lead > 0) {
    unsigned char c = static_cast<unsigned char>(rest_[lead - 1]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    if (lead - 1 + len > rest_.size()) rest_.resize(lead - 1);
  }
  lines.push_back({std::move(rest_), true});
  rest_.clear();
  dropping_ = true;
}

void RemoteLineSplitter::end_line(std::vector<RemoteLine>& lines) {
  if (dropping_) {
    dropping_ = false;  // the cut line was handed out already
  } else {
    lines.push_back({std::move(rest_), false});
  }
  rest_.clear();
}

// Gives the text left without an ending, or no value when there is none or the line already went
// out as cut. All state is reset.
std::optional<std::string> RemoteLineSplitter::finish() {
  pending_cr_ = false;
  bool dropped = dropping_;
  dropping_ = false;
  std::string last = std::move(rest_);
  rest_.clear();
  if (dropped || last.empty()) return std::nullopt;
  return last;
}

// ---------------------------------------------------------------- command line

std::vector<std::string> remote_command_line(const Location& location, const RemoteArgs& args, Level level,
                                             const std::string& self_exe) {
  // Level INFO, user u, host h and port 2222 with nothing else set give `ssh -p 2222 -- u@h zelk
  // serve --info`. Levels without a case, such as WARNING, add no option.
  std::vector<std::string> opts;
  switch (level) {
    case Level::DEBUG:
      opts.push_back("--debug");
      break;
    case Level::INFO:
      opts.push_back("--info");
      break;
    case Level::ERROR:
      opts.push_back("--error");
      break;
    case Level::CRITICAL:
      opts.push_back("--critical");
      break;
    default:
      break;
  }
  // Only topics that name the repository concern the server: "repository" is sent as
  // zelk.debug.repository, while "files" is not sent.
  for (const auto& topic : args.debug_topics) {
    std::string full = topic.find('.') == std::string::npos ? "zelk.debug." + topic : topic;
    if (full.find("repository") != std::string::npos) opts.push_back("--debug-topic=" + full);
  }
  if (args.storage_quota) opts.push_back("--storage-quota=" + *args.storage_quota);
  std::string host = location.host().value_or("");
  std::optional<std::string> given = args.remote_path;
  if (!given)
    if (const char* e = std::getenv("ZELK_REMOTE_PATH"); e && *e) given = e;
  if (host == "__testsuite__") {
    // The program itself, unless a remote path names the program to run (test programs do).
    std::vector<std::string> argv{given ? replace_placeholders(*given) : self_exe, "serve"};
    argv.insert(argv.end(), opts.begin(), opts.end());
    return argv;
  }
  std::string remote_path = replace_placeholders(given.value_or("zelk"));
  std::string rsh;
  // ZELK_RSH that is set but empty still wins over the default and then fails the check for an
  // empty command. An empty ZELK_REMOTE_PATH, in contrast, counts as not set.
  if (args.rsh) rsh = *args.rsh;
  else if (const char* e = std::getenv("ZELK_RSH")) rsh = e;
  else rsh = "ssh";
  std::vector<std::string> argv = split_command_line(rsh);
  if (argv.empty()) throw Error("The ssh command (--rsh or ZELK_RSH) is empty.");
  if (location.port && *location.port != 0) {
    argv.push_back("-p");
    argv.push_back(std::to_string(*location.port));
  }
  // A destination that ssh would read as an option is refused outright.
  if (host.empty() || host.front() == '-' || (location.user && !location.user->empty() && location.user->front() == '-'))
    throw Error("Invalid ssh destination in repository location " + location.canonical_path());
  argv.push_back("--");
  argv.push_back(location.user ? *location.user + "@" + host : host);
  // The remote shell reads the command: every word goes quoted, so no text of ours
  // (the remote path, a quota) can become shell syntax there.
  argv.push_back(shell_quote(remote_path));
  argv.push_back("serve");
  for (const auto& o : opts) argv.push_back(shell_quote(o));
  return argv;
}

std::string unexpected_data_text(std::string_view data) {
  if (is_valid_utf8(data)) {
    // The first 128 characters.
    size_t i = 0, count = 0;
    while (i < data.size() && count < 128) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
      i += len;
      ++count;
    }
    return std::string(data.substr(0, std::min(i, data.size())));
  }
  std::string out, line;
  static const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < data.size() && i < 128; ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    std::string word{hex[c >> 4], hex[c & 15]};
    // A byte takes two digits and a blank: 16 bytes make 47 columns and a 17th would need 50, so
    // it starts a new line. The 128 bytes shown fill at most 8 lines.
    if (!line.empty() && line.size() + 1 + word.size() > 48) {
      out += line + "\n";
      line.clear();
    }
    if (!line.empty()) line += " ";
    line += word;
  }
  out += line;
  return out;
}

std::string unexpected_value_text(const Value& v) { return unexpected_data_text(repr_head(v, 128)); }

// ---------------------------------------------------------------- RPCError

RemoteRepository::RPCError::RPCError(Value::Map reply) : reply_(std::move(reply)) {
  args_ = {Value(exception_class())};
}

const Value* RemoteRepository::RPCError::find(std::string_view key) const { return map_get(reply_, key); }

// Falls back to the class name when no list of lines came, as with errors in the list form of
// replies, which carry only a class.
std::string RemoteRepository::RPCError::get_message() const {
  const Value* s = find("exception_short");
  if (s && s->kind() == Value::Kind::List) return join_lines(s);
  return exception_class();
}

bool RemoteRepository::RPCError::traceback() const {
  const Value* t = find("exception_trace");
  return t && t->kind() == Value::Kind::Bool ? t->as_bool() : true;
}

std::string RemoteRepository::RPCError::exception_class() const {
  const Value* c = find("exception_class");
  return c && c->is_str() ? c->as_str() : "";
}

std::string RemoteRepository::RPCError::exception_full() const {
  const Value* f = find("exception_full");
  if (f && f->kind() == Value::Kind::List) return join_lines(f);
  return get_message() + "\n" + REMOTE_EXCEPTION_TEXT;
}

std::string RemoteRepository::RPCError::sysinfo() const {
  const Value* s = find("sysinfo");
  return s && s->is_str() ? s->as_str() : "";
}

// ---------------------------------------------------------------- version gate

void RemoteRepository::check_version(const VersionTuple& server, std::string_view op, const Value::Map& args) {
  // Refuses an operation before anything is sent if the server is too old for it; a method missing
  // from the table needs 1.0.0. An argument that came later is refused only when its value differs
  // from its old_value, so calls that do not use it still work.
  const RpcMethod* m = find_rpc_method(op);
  const char* needed = m ? m->since : "1.0.0";
  if (server < parse_version(needed)) throw RPCServerOutdated(std::string(op), std::string(needed));
  if (!m) return;
  for (const RpcParam& a : m->params) {
    if (!a.since) continue;
    const Value* v = map_get(args, a.name);
    if (!v || server >= parse_version(a.since) || !a.old_value) continue;
    const Value& old = *a.old_value;
    // Kinds may differ between the argument and the table, so a float 0.0 is also compared by
    // number with an integer 0.
    bool same = *v == old || (v->is_int() && old.is_int() && v->as_int() == old.as_int()) ||
                (v->kind() == Value::Kind::Float && old.is_int() && v->as_float() == static_cast<double>(old.as_int()));
    if (!same)
      throw RPCServerOutdated(std::string(op) + " " + std::string(a.name) + "=" + value_text(*v), std::string(a.since));
  }
}

// ---------------------------------------------------------------- engine

RemoteRepository::Calls::Calls(RemoteRepository& r, std::string method, std::vector<Value::Map> args, bool wait,
                               bool is_preloaded, bool async_wait)
    : r_(r),
      method_(std::move(method)),
      args_(std::move(args)),
      wait_(wait),
      is_preloaded_(is_preloaded),
      async_wait_(async_wait) {}

RemoteRepository::Calls::~Calls() {
  // Requests under way cannot be recalled, so their ids are marked for store_reply(): with wait_
  // the reply is dropped, even an error; without it, errors and results other than null are kept
  // for async_response(). Preloads also give up their place under the bound.
  for (uint64_t id : waiting_for_) {
    r_.preload_handed_out(id);
    if (wait_) r_.discard_responses_.insert(id);
    else r_.ignore_responses_.insert(id);
  }
  // Replies that came already and that nobody will claim now.
  for (uint64_t id : waiting_for_) {
    auto it = r_.responses_.find(id);
    if (it != r_.responses_.end()) {
      r_.responses_.erase(it);
      r_.discard_responses_.erase(id);
    }
  }
}

// Gives the next result in argument order, or no value at the end; an error reply is thrown from
// here. With wait_ the loop runs until a reply is ready. Without it, the loop ends once all
// requests are queued. The name async_responses is not sent as a request: it takes stored
// asynchronous replies instead.
std::optional<Value> RemoteRepository::Calls::next() {
  if (done_) return std::nullopt;
  bool async = method_ == "async_responses";
  if (!started_ && !start(async)) return std::nullopt;
  while (wait_ || pos_ < args_.size()) {
    if (shutdown_time_passed()) return std::nullopt;
    // A reader of preloaded objects whose replies are in already needs no I/O for them, unless
    // requests or a batch of preloads wait to go out.
    if (!r_.to_send_ && (r_.preload_ids_.empty() || !r_.preload_batch_due())) claim_preloaded();
    if (std::optional<Reply> rep = take_reply_in_order()) return result_of(std::move(*rep));
    if (async) {
      if (std::optional<Reply> rep = take_async_reply()) return result_of(std::move(*rep));
      // Without async_wait_ an empty store ends the call at once; with it, rounds go on until a
      // reply is stored or no ignored request is left.
      if (!(async_wait_ && !r_.ignore_responses_.empty())) {
        done_ = true;
        return std::nullopt;
      }
    }
    io_round_and_send();
  }
  // The loop ended without waiting: later replies are asynchronous ones.
  for (uint64_t id : waiting_for_) r_.ignore_responses_.insert(id);
  // Cleared so that the destructor does not mark the ids again: once a reply has come, a second
  // mark would stay and keep async_response(true) waiting.
  waiting_for_.clear();
  done_ = true;
  return std::nullopt;
}

bool RemoteRepository::Calls::start(bool async) {
  started_ = true;
  if (args_.empty() && !async) {
    done_ = true;
    return false;
  }
  r_.write_once();
  return true;
}

// exit() sets the time after a failure, so a silent server cannot hold up the rollback forever.
// Once it has passed, next() gives no value and the awaited ids are forgotten.
bool RemoteRepository::Calls::shutdown_time_passed() {
  if (!r_.shutdown_time_ || monotonic() <= *r_.shutdown_time_) return false;
  logger.debug("shutdown_time reached, shutting down with %d waiting_for and %d async_responses.",
               waiting_for_.size(), r_.async_responses_.size());
  waiting_for_.clear();
  done_ = true;
  return true;
}

// Looks only for the oldest awaited id; replies that came early stay in responses_ until their
// turn. The entry is removed before result_of() may throw, so the caller can go on with the next
// reply after an error.
std::optional<RemoteRepository::Reply> RemoteRepository::Calls::take_reply_in_order() {
  if (waiting_for_.empty()) return std::nullopt;
  auto it = r_.responses_.find(waiting_for_.front());
  if (it == r_.responses_.end()) return std::nullopt;
  Reply rep = std::move(it->second);
  r_.responses_.erase(it);
  r_.preload_handed_out(waiting_for_.front());
  waiting_for_.pop_front();
  if (waiting_for_.empty() && pos_ >= args_.size()) done_ = true;
  return rep;
}

std::optional<RemoteRepository::Reply> RemoteRepository::Calls::take_async_reply() {
  if (r_.async_responses_.empty()) return std::nullopt;
  Reply rep = std::move(r_.async_responses_.back().second);
  r_.async_responses_.pop_back();
  return rep;
}

Value RemoteRepository::Calls::result_of(Reply rep) {
  if (rep.error) r_.raise_reply_error(rep);
  return std::move(rep.result);
}

bool RemoteRepository::Calls::preload_wanted() const {
  return !r_.preload_ids_.empty() && r_.preload_batch_due();
}

void RemoteRepository::Calls::io_round_and_send() {
  // Preloads wait until a batch of them is due (preload_batch_due), then go out together.
  bool more = pos_ < args_.size() || preload_wanted();
  // An idle pipe is writable, so asking for that with nothing to send would make poll return at
  // once and the loop spin.
  bool want_write = static_cast<bool>(r_.to_send_) || (more && waiting_for_.size() < MAX_INFLIGHT);
  // The one-second limit brings next() back to its shutdown check even when the server is silent.
  r_.io_round(want_write, 1.0);
  // io_round wrote once already when the pipe took data.
  if (!want_write) return;
  bool batch = queue_requests();
  // One preload per round would cost a round trip per object for a reader of many small
  // ones: keep a bounded number of them ahead, sent together.
  if (batch || r_.preload_batch_due())
    while (!r_.preload_ids_.empty() && r_.to_send_.size() < 65536 && r_.may_preload_ahead()) r_.queue_preload();
  r_.write_once();
}

bool RemoteRepository::Calls::queue_requests() {
  RemoteRepository& r = r_;
  // A waiting call queues only when everything before it is written, so at most one new request
  // goes in per pass. A call that does not wait may fill the upload buffer.
  size_t allowed = wait_ ? 0 : r.upload_buffer_size_;
  bool batch = false;
  while (r.to_send_.size() <= allowed && (pos_ < args_.size() || preload_wanted()) &&
         waiting_for_.size() < MAX_INFLIGHT) {
    size_t pos_before = pos_, queued_before = r.msgid_;
    // `deferred` means that the next id was preloaded but its request is not out yet. Preloads
    // then go out, oldest first, until that id has a message id to wait for.
    bool deferred = pos_ < args_.size() && queue_next_call();
    // The id asked for now goes out whatever the bound says.
    if (!r.to_send_ && !r.preload_ids_.empty() && (deferred || r.preload_batch_due())) {
      r.queue_preload();
      batch = true;
    }
    // Neither the position nor the last message id moved, so another pass would do the same and
    // the loop would not end.
    if (pos_ == pos_before && r.msgid_ == queued_before) break;  // nothing more fits this round
  }
  return batch;
}

// Handles args_[pos_]: waits on a preloaded reply if there is one, else queues a request. True
// means that preloads must go out first; pos_ then stays, and the same id is tried again.
bool RemoteRepository::Calls::queue_next_call() {
  const Value::Map& a = args_[pos_];
  bool handled = false;
  if (method_ == "get") {
    handled = map_preloaded(a);
    // A preloaded id whose preload request is not out yet: send preloads first.
    if (!handled && is_preloaded_) {
      ZELK_CHECK(!r_.preload_ids_.empty(), "get_many(is_preloaded) of an id that was not preloaded");
      return true;
    }
  }
  ++pos_;
  if (!handled) waiting_for_.push_back(r_.queue_request(method_, a));
  return false;
}

// Binds a `get` to the message id of an earlier preload of the same object. An object preloaded
// twice has two message ids in its queue, and each is used once, oldest first. Preload requests
// carry no read_data, so a call with read_data false does not match them.
bool RemoteRepository::Calls::map_preloaded(const Value::Map& a) {
  const Value* idv = map_get(a, "id");
  const Value* rd = map_get(a, "read_data");
  bool read_data = !rd || rd->kind() != Value::Kind::Bool || rd->as_bool();
  if (!idv || !idv->is_bytes() || !read_data) return false;
  auto it = r_.chunkid_to_msgids_.find(idv->as_bytes().data);
  if (it == r_.chunkid_to_msgids_.end() || it->second.empty()) return false;
  waiting_for_.push_back(it->second.front());
  it->second.pop_front();
  if (it->second.empty()) r_.chunkid_to_msgids_.erase(it);
  return true;
}

// Stops at the first id without a preload under way, since waiting_for_ must keep the order of the
// arguments.
void RemoteRepository::Calls::claim_preloaded() {
  if (method_ != "get") return;
  while (pos_ < args_.size() && waiting_for_.size() < MAX_INFLIGHT && map_preloaded(args_[pos_])) ++pos_;
}

uint64_t RemoteRepository::queue_request(std::string_view method, const Value::Map& args) {
  // Ids count up and are not reused on a connection. outstanding_ holds an id until its first
  // reply, which is how read_stdout() knows a reply that nobody asked for.
  uint64_t id = ++msgid_;
  std::string packed;
  std::vector<std::string_view> positional;
  if (!map_form_) {
    const RpcMethod* m = find_rpc_method(method);
    ZELK_CHECK(m != nullptr && m->positional >= 0, "no positional form for " + std::string(method));
    // A server older than 1.0.7 takes the shorter form (a choice of this connection).
    positional = m->positional_names(short_open_ ? m->positional_min : m->positional);
  }
  pack_request(packed, map_form_, id, method, args, positional);
  to_send_.push_back(packed);
  outstanding_.insert(id);
  return id;
}

// Turns the oldest wanted id into a `get` and records the message id twice: in chunkid_to_msgids_,
// where map_preloaded() finds it, and in preloads_out_, which counts preloads until they are
// handed out.
void RemoteRepository::queue_preload() {
  std::string id = std::move(preload_ids_.front());
  preload_ids_.pop_front();
  Value::Map a;
  a.emplace_back(Value("id"), Value(Bytes(id)));
  uint64_t mid = queue_request("get", a);
  chunkid_to_msgids_[id].push_back(mid);
  preloads_out_.insert(mid);
}

void RemoteRepository::preload_handed_out(uint64_t msgid) { preloads_out_.erase(msgid); }

// Allows as many replies of the estimated size as fit in PRELOAD_AHEAD_BYTES, at most
// MAX_INFLIGHT. The floor of 1.0 avoids a division by zero. For very large objects the result
// falls below 1, and may_preload_ahead() still lets one go when none is out.
double RemoteRepository::preload_bound() const {
  double fits = PRELOAD_AHEAD_BYTES / std::max(reply_size_estimate_, 1.0);
  return std::min(fits, static_cast<double>(MAX_INFLIGHT));
}

bool RemoteRepository::may_preload_ahead() const { return static_cast<double>(preloads_out_.size()) < preload_bound(); }

// Due at three quarters of the bound, while filling goes up to the bound itself. With a bound of
// 100, nothing is due at 76; at 75 the preloads are filled up to 100 again, so they go out in
// groups.
bool RemoteRepository::preload_batch_due() const {
  return static_cast<double>(preloads_out_.size()) <= 0.75 * preload_bound();
}

// Writes once from the front of the queue, or does nothing when the queue is empty or the pipe
// closed. A short write removes just the written bytes, so the rest goes first next time; a full
// pipe leaves everything queued.
void RemoteRepository::write_once() {
  if (!to_send_ || !proc_ || proc_->stdin_fd() < 0) return;
  const std::string& piece = to_send_.peek_front();
  ssize_t n = limiter_.write(proc_->stdin_fd(), piece);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    if (errno == EPIPE) {
      // What the server wrote before it went is shown ahead of the exception.
      read_stderr(true);
      throw ConnectionClosed();
    }
    throw_os_error(errno, "<ssh stdin>");
  }
  to_send_.pop_front(static_cast<size_t>(n));
  tx_bytes_ += static_cast<uint64_t>(n);
}

// Waits for traffic and reads what is there. It does not write: POLLOUT only ends the wait for the
// caller. poll skips an entry with descriptor -1, which is how want_write false is expressed.
void RemoteRepository::io_round(bool want_write, double timeout) {
  ZELK_CHECK(proc_.has_value(), "the connection is closed");
  struct pollfd p[3] = {{proc_->stdout_fd(), POLLIN, 0}, {proc_->stderr_fd(), POLLIN, 0},
                        {want_write ? proc_->stdin_fd() : -1, POLLOUT, 0}};
  int rc = ::poll(p, 3, static_cast<int>(timeout * 1000));
  if (rc < 0) {
    if (errno == EINTR) {
      check_signals();
      return;
    }
    throw_os_error(errno);
  }
  check_signals();
  for (const auto& q : p)
    if (q.fd >= 0 && (q.revents & POLLNVAL)) throw Error("FD exception occurred");
  // A hangup is read as well: data may still be in the pipe, and only the read of 0 bytes tells
  // that the stream has ended.
  if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) read_stdout();
  if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) read_stderr();
}

// Reads once and files the complete replies; a partial object stays in the unpacker until later
// data completes it. An object without the shape of a reply raises an error that quotes the piece
// just read.
void RemoteRepository::read_stdout() {
  if (readbuf_.size() < static_cast<size_t>(BUFSIZE)) readbuf_.resize(static_cast<size_t>(BUFSIZE));
  ssize_t n = ::read(proc_->stdout_fd(), readbuf_.data(), readbuf_.size());
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    throw_os_error(errno, "<ssh stdout>");
  }
  if (n == 0) {
    // The server's last words (why it ended) come before the error here.
    read_stderr(true);
    throw ConnectionClosed();
  }
  rx_bytes_ += static_cast<uint64_t>(n);
  std::string_view data(readbuf_.data(), static_cast<size_t>(n));
  try {
    unpacker_->feed(data);
  } catch (const UnpackException&) {
    throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
  }
  for (;;) {
    std::optional<Value> obj;
    try {
      obj = unpacker_->next();
    } catch (const UnpackException&) {
      throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
    }
    if (!obj) break;
    Reply rep;
    uint64_t id = 0;
    // The map form has the id under "i" and either the error members or the result under "r"; an
    // error is looked for first. The id is copied before anything is moved out of the map.
    if (obj->kind() == Value::Kind::Map) {
      Value::Map& m = obj->as_map();
      const Value* i = map_get(m, "i");
      if (!i || !i->is_int()) throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
      id = i->as_uint();
      if (map_get(m, "exception_class")) {
        rep.error = true;
        rep.err = std::move(m);
      } else if (Value* res = map_find(m, "r")) {
        rep.result = std::move(*res);  // an object is not copied again
      } else {
        throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
      }
    } else if (obj->kind() == Value::Kind::List && obj->as_list().size() == 4) {
      // The list form has the id second, the error third (null on success) and the result last.
      // Its error becomes a map with a class but no arguments, which raise_reply_error() then
      // fills in.
      Value::List& l = obj->as_list();
      if (!l[1].is_int()) throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
      id = l[1].as_uint();
      if (!l[2].is_none()) {
        rep.error = true;
        rep.err.emplace_back(Value("exception_class"), l[2].is_str() ? l[2] : Value(repr_head(l[2], 128)));
      } else {
        rep.result = std::move(l[3]);
      }
    } else {
      throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
    }
    // Only a request's first reply is taken: anything else would be kept for nobody, and a
    // reply under a wrong id would leave its request waiting forever.
    if (!outstanding_.erase(id)) throw UnexpectedRPCDataFormatFromServer(unexpected_data_text(data));
    store_reply(id, std::move(rep));
  }
}

void RemoteRepository::store_reply(uint64_t id, Reply r) {
  // Objects' sizes for the preload bound: a larger one counts at once, smaller ones slowly.
  if (!r.error && r.result.is_bytes()) {
    double size = static_cast<double>(r.result.as_bytes().data.size());
    // From an estimate of 4000, a reply of 1000 bytes gives 3700, while one of 8000 sets 8000 at
    // once.
    reply_size_estimate_ = size > reply_size_estimate_ ? size : 0.9 * reply_size_estimate_ + 0.1 * size;
  }
  // A mark serves one reply and goes with it. ignore_responses_ thus empties as replies arrive,
  // which ends a waiting async_response().
  if (discard_responses_.erase(id)) return;
  if (ignore_responses_.erase(id)) {
    if (r.error || !r.result.is_none()) async_responses_.emplace_back(id, std::move(r));
    return;
  }
  responses_[id] = std::move(r);
}

// With at_close it reads until the pipe is empty or ended and takes the end as normal; otherwise
// it reads once, and the end of the stream means a lost connection.
void RemoteRepository::read_stderr(bool at_close) {
  if (!proc_ || proc_->stderr_fd() < 0) return;
  char buf[32768];
  for (;;) {
    ssize_t n = ::read(proc_->stderr_fd(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      throw_os_error(errno, "<ssh stderr>");
    }
    if (n == 0) {
      if (std::optional<std::string> last = stderr_lines_.finish()) show_remote_line({std::move(*last), false});
      if (at_close) {
        proc_->close_stderr();
        return;
      }
      throw ConnectionClosed();
    }
    rx_bytes_ += static_cast<uint64_t>(n);
    for (const RemoteLine& line : stderr_lines_.feed(std::string_view(buf, static_cast<size_t>(n))))
      show_remote_line(line);
    // Outside the close, one read per round is enough; at the close, read until it blocks.
    if (!at_close) return;
  }
}

void RemoteRepository::show_remote_line(const RemoteLine& line) {
  if (!is_valid_utf8(line.text)) throw Error("The server sent a log line that is not valid UTF-8.");
  handle_remote_line(line.text, std::cerr, !line.cut);
  if (line.cut)
    logger.warning("The server sent a line longer than %d bytes; the rest of that line is dropped.", MAX_REMOTE_LINE);
}

[[noreturn]] void RemoteRepository::raise_reply_error(const Reply& r) {
  const Value* c = map_get(r.err, "exception_class");
  std::string cls = c && c->is_str() ? c->as_str() : "";
  const Value* a = map_get(r.err, "exception_args");
  std::optional<Value> first;
  if (a && a->kind() == Value::Kind::List && !a->as_list().empty()) first = a->as_list()[0];
  // The server's failures that are raised here as the local kind of that name, with
  // arguments made here: the location (as this side names it), the server's first argument
  // (or a stand-in when an old server sent none), or both; or the location and the server's
  // further arguments. Any other becomes an RPCError.
  enum class Args { Location, First, FirstText, FirstAndLocation, LocationAndRest };
  struct Mapped {
    std::string_view cls, kind;
    Args args;
    const char* missing;
  };
  static const Mapped mapped[] = {
      {"DoesNotExist", "Repository.DoesNotExist", Args::Location, ""},
      {"AlreadyExists", "Repository.AlreadyExists", Args::Location, ""},
      {"CheckNeeded", "Repository.CheckNeeded", Args::Location, ""},
      // The commit stands on the server; what failed after it stays a warning here too.
      {"IndexNotWritten", "Repository.IndexNotWritten", Args::FirstText, ""},
      {"IntegrityError", "IntegrityError", Args::First, "(not available)"},
      {"PathNotAllowed", "PathNotAllowed", Args::First, "(unknown)"},
      {"ParentPathDoesNotExist", "Repository.ParentPathDoesNotExist", Args::First, ""},
      {"ObjectNotFound", "Repository.ObjectNotFound", Args::FirstAndLocation, "(not available)"},
      {"InvalidRPCMethod", "InvalidRPCMethod", Args::First, "(not available)"},
      {"SegmentNumbersExhausted", "Repository.SegmentNumbersExhausted", Args::LocationAndRest, "(not available)"},
  };
  // ObjectNotFound with first argument X is raised as Repository.ObjectNotFound with X and the
  // location; if no argument came, "(not available)" takes the place of X.
  for (const Mapped& m : mapped) {
    if (m.cls != cls) continue;
    Value loc(location_.canonical_path());
    Value arg = first ? *first : Value(m.missing);
    std::vector<Value> args;
    switch (m.args) {
      case Args::Location: args = {loc}; break;
      case Args::First: args = {arg}; break;
      case Args::FirstText: args = {first && first->is_str() ? *first : Value("")}; break;
      case Args::FirstAndLocation: args = {arg, loc}; break;
      case Args::LocationAndRest:
        args = {loc};
        for (size_t i = 1; i < 3; ++i)
          args.push_back(a && a->kind() == Value::Kind::List && i < a->as_list().size() ? a->as_list()[i]
                                                                                       : Value(m.missing));
        break;
    }
    raise_error_by_name(m.kind, std::move(args));
    ZELK_CHECK(false, "the error kind " + std::string(m.kind) + " is not registered");
  }
  throw RPCError(r.err);
}

// Only builds the Calls object: no request is queued before its first next(). It refers to this
// repository, which must outlive it.
std::unique_ptr<RemoteRepository::Calls> RemoteRepository::call_many(std::string_view method,
                                                                     std::vector<Value::Map> args, bool wait,
                                                                     bool is_preloaded, bool async_wait) {
  return std::unique_ptr<Calls>(new Calls(*this, std::string(method), std::move(args), wait, is_preloaded, async_wait));
}

// With wait false the result is null and the request may still sit in to_send_, going out during
// later calls. Its failure then shows up only in async_response().
Value RemoteRepository::call(std::string_view method, Value::Map args, bool wait) {
  std::vector<Value::Map> list;
  list.push_back(std::move(args));
  auto c = call_many(method, std::move(list), wait);
  std::optional<Value> v = c->next();
  if (!wait) {
    while (c->next()) {
    }
  }
  return v ? std::move(*v) : Value();
}

Value RemoteRepository::gated(std::string_view op, Value::Map args, bool wait) {
  check_version(server_version_, op, args);
  return call(op, std::move(args), wait);
}

// ---------------------------------------------------------------- lifecycle

RemoteRepository::RemoteRepository(const Location& location, bool create, std::optional<bool> exclusive,
                                   std::optional<double> lock_wait, bool lock, bool append_only,
                                   bool make_parent_dirs, const RemoteArgs& args)
    : location_(location),
      args_(args),
      limiter_(args.upload_ratelimit * 1024),
      upload_buffer_size_(static_cast<size_t>(std::max<int64_t>(0, args.upload_buffer)) * 1048576),
      unpacker_(get_limited_unpacker("client")) {
  // The initialisers above turn the rate limit from KiB and the upload buffer from MiB into bytes;
  // a negative buffer size counts as 0.
  bool testsuite = location.host().value_or("") == "__testsuite__";
  std::vector<std::string> argv =
      remote_command_line(location, args, create_logger("").effectiveLevel(), self_executable());
  Value::List words;
  for (const auto& w : argv) words.emplace_back(w);
  logger.debug("SSH command line: %s", Value(std::move(words)));
  PopenOptions po;
  po.stdin_stream = ChildStream::pipe();
  po.stdout_stream = ChildStream::pipe();
  po.stderr_stream = ChildStream::pipe();
  po.env = prepare_subprocess_env(!testsuite);
  // A terminal sends Ctrl-C to the whole foreground group. The child has to outlast it, so that
  // exit() can still send a rollback and close in order.
  po.ignore_sigint = true;
  try {
    proc_.emplace(start_process(argv, po));
  } catch (const OSError& e) {
    // The --rsh (or ZELK_RSH) program is missing or not runnable: the user's to mend.
    if (typeid(e) == typeid(OSError) && !argv.empty() && e.filename() == argv[0]) throw UserFileError(e);
    throw;
  }
  for (int fd : {proc_->stdin_fd(), proc_->stdout_fd(), proc_->stderr_fd()}) set_nonblocking(fd);
  enlarge_pipe(proc_->stdin_fd());
  enlarge_pipe(proc_->stdout_fd());
  try {
    negotiate_and_open(create, exclusive, lock_wait, lock, append_only, make_parent_dirs);
  } catch (...) {
    try {
      // The destructor does not run when a constructor throws, so the process is ended here.
      close();
    } catch (const Exception&) {
      // The failure of the opening is the one to report.
    }
    throw;
  }
}

void RemoteRepository::negotiate_and_open(bool create, std::optional<bool> exclusive, std::optional<double> lock_wait,
                                          bool lock, bool append_only, bool make_parent_dirs) {
  // Settles how requests are written before the first real operation: an integer equal to
  // RPC_PROTOCOL_VERSION means the list form, a map with server_version the map form. `negotiate`
  // goes through call() and not gated(), since the server's version is not known yet.
  Value::Map cd;
  cd.emplace_back(Value("client_version"), version_value(program_version()));
  Value::Map nargs;
  nargs.emplace_back(Value("client_data"), Value(std::move(cd)));
  Value v;
  try {
    v = call("negotiate", std::move(nargs));
  } catch (const ConnectionClosedWithHint&) {
    throw;
  } catch (const ConnectionClosed&) {
    throw ConnectionClosedWithHint("Is zelk working on the server?");
  }
  if (v.is_int() && v.as_int() == RPC_PROTOCOL_VERSION) {
    map_form_ = false;
  } else if (v.kind() == Value::Kind::Map && map_get(v.as_map(), "server_version")) {
    const Value& sv = *map_get(v.as_map(), "server_version");
    VersionTuple t;
    if (sv.kind() == Value::Kind::List)
      for (const Value& e : sv.as_list())
        if (e.is_int()) t.push_back(e.as_int());
    if (t.empty()) throw Error("Server insisted on using unsupported protocol version " + repr_head(v, 128));
    server_version_ = t;
    map_form_ = true;
  } else {
    throw Error("Server insisted on using unsupported protocol version " + repr_head(v, 128));
  }
  // Built anew for each attempt, because gated() uses the map up.
  auto open_args = [&]() {
    Value::Map a;
    a.emplace_back(Value("path"), Value(location_.path.value_or("/")));
    a.emplace_back(Value("create"), Value(create));
    a.emplace_back(Value("lock_wait"), lock_wait ? Value(*lock_wait) : Value());
    a.emplace_back(Value("lock"), Value(lock));
    a.emplace_back(Value("exclusive"), exclusive ? Value(*exclusive) : Value());
    a.emplace_back(Value("append_only"), Value(append_only));
    a.emplace_back(Value("make_parent_dirs"), Value(make_parent_dirs));
    return a;
  };
  Value idv;
  try {
    idv = gated("open", open_args());
  } catch (const RPCError& e) {
    // Only in the list form can a TypeError mean that the server's open() takes fewer arguments.
    // The version is then set below 1.0.7 for check_version(), and short_open_ shortens the
    // argument list for the second attempt.
    if (map_form_ || e.exception_class() != "TypeError") throw;
    std::cerr << "Please note:\n"
              << "If you see a TypeError complaining about the number of positional arguments\n"
              << "given to open(), you can ignore it if it comes from a zelk version < 1.0.7.\n"
              << "This TypeError is a cosmetic side effect of the compatibility code zelk\n"
              << "clients >= 1.0.7 have to support older zelk servers.\n"
              << "This problem will go away as soon as the server has been upgraded to 1.0.7+.\n"
              << std::flush;
    server_version_ = {1, 0, 6, -1};
    short_open_ = true;
    idv = gated("open", open_args());
  }
  if (!idv.is_bytes() || idv.as_bytes().data.size() != 32)
    throw UnexpectedRPCDataFormatFromServer(unexpected_value_text(idv));
  id_ = idv.as_bytes().data;
  // Members that are missing or of another kind leave version_ and append_only_ as they were.
  Value info = gated("info", {});
  if (info.kind() == Value::Kind::Map) {
    if (const Value* ver = map_get(info.as_map(), "version"); ver && ver->is_int()) version_ = static_cast<int>(ver->as_int());
    if (const Value* ao = map_get(info.as_map(), "append_only"); ao && ao->kind() == Value::Kind::Bool)
      append_only_ = ao->as_bool();
  }
}

RemoteRepository::~RemoteRepository() {
  // Covers a repository that exit() did not end: it closes without asking for a rollback and
  // swallows the errors, as a destructor must not throw.
  if (proc_) {
    try {
      close();
    } catch (const Exception&) {
    }
  }
  if (!responses_.empty()) logger.debug("still %d cached responses left in RemoteRepository", responses_.size());
}

void RemoteRepository::exit(std::exception_ptr error) {
  // A second call finds no process and returns. After a failure the rollback gets 30 seconds, and
  // errors of rollback and close are swallowed; on success an error of close() reaches the caller.
  if (!proc_) return;
  if (error) {
    shutdown_time_ = monotonic() + 30;
    try {
      rollback();
    } catch (const Exception&) {
      // The failure that ended the scope is the one to report.
    }
  }
  logger.debug("RemoteRepository: %s bytes sent, %s bytes received, %d messages sent",
               format_file_size(static_cast<double>(tx_bytes_)), format_file_size(static_cast<double>(rx_bytes_)),
               msgid_);
  if (error) {
    try {
      close();
    } catch (const Exception&) {
    }
  } else {
    close();
  }
}

void RemoteRepository::close() {
  if (!proc_) return;
  proc_->close_stdin();
  proc_->close_stdout();
  // The server may still log while it closes its repository: read its standard error
  // while waiting, so that a full pipe cannot block it (and us with it).
  while (proc_->stderr_fd() >= 0) {
    struct pollfd p {proc_->stderr_fd(), POLLIN, 0};
    int rc = ::poll(&p, 1, 200);
    if (rc > 0) read_stderr(true);
    // The exit of the process also ends the loop, for another process may still hold the pipe open
    // and its end would not come. The last read takes what was written just before the exit.
    if (proc_->stderr_fd() >= 0 && proc_->poll()) {
      read_stderr(true);
      break;
    }
  }
  proc_->wait(false);
  // With proc_ empty, close() and exit() return at once and io_round() refuses to run.
  proc_.reset();
}

// ---------------------------------------------------------------- operations

std::string RemoteRepository::id_str() const {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : id_) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string RemoteRepository::load_key() {
  Value v = gated("load_key", {});
  if (v.is_bytes()) return v.as_bytes().data;
  if (v.is_str()) return v.as_str();
  return {};
}

void RemoteRepository::save_key(std::string_view keydata) {
  Value::Map a;
  a.emplace_back(Value("keydata"), Value(Bytes(keydata)));
  gated("save_key", std::move(a));
}

// Gives a cursor that fetches one object per call, in the order of `ids`, and no value at the end.
// Nothing is sent before its first call. Copies share one Calls and thus one position; when the
// last goes, replies not yet taken are dropped. The cursor must not outlive the repository.
RepositoryInterface::ObjectCursor RemoteRepository::get_many(std::vector<std::string> ids, bool read_data,
                                                             bool is_preloaded) {
  std::vector<Value::Map> args;
  args.reserve(ids.size());
  for (auto& id : ids) {
    Value::Map a;
    a.emplace_back(Value("id"), Value(Bytes(std::move(id))));
    a.emplace_back(Value("read_data"), Value(read_data));
    args.push_back(std::move(a));
  }
  std::shared_ptr<Calls> calls(call_many("get", std::move(args), true, is_preloaded).release());
  return [calls]() -> std::optional<std::string> {
    std::optional<Value> v = calls->next();
    if (!v) return std::nullopt;
    if (!v->is_bytes()) throw UnexpectedRPCDataFormatFromServer(unexpected_value_text(*v));
    return std::move(v->as_bytes().data);
  };
}

std::string RemoteRepository::get(std::string_view id, bool read_data) {
  ObjectCursor c = get_many({std::string(id)}, read_data);
  std::optional<std::string> v = c();
  ZELK_CHECK(v.has_value(), "get gave no result");
  return std::move(*v);
}

// With wait false this returns once the data is queued; while more than the upload buffer is
// waiting, it first runs I/O rounds. The server's errors come later, through async_response().
void RemoteRepository::put(std::string_view id, std::string_view data, bool wait) {
  Value::Map a;
  a.emplace_back(Value("id"), Value(Bytes(id)));
  a.emplace_back(Value("data"), Value(Bytes(data)));
  gated("put", std::move(a), wait);
}

void RemoteRepository::delete_(std::string_view id, bool wait) {
  Value::Map a;
  a.emplace_back(Value("id"), Value(Bytes(id)));
  gated("delete", std::move(a), wait);
}

std::optional<Value> RemoteRepository::async_response(bool wait) {
  // The `true` keeps the loop of next() running although there are no arguments; the last argument
  // decides whether to wait for replies still on their way. A stored error is thrown here.
  auto c = call_many("async_responses", {}, true, false, wait);
  return c->next();
}

void RemoteRepository::preload(const std::vector<std::string>& ids) {
  // Sends nothing by itself: the ids go out in the rounds of later calls. They should then be
  // fetched with get_many(), as an unclaimed preload keeps its place under the bound.
  for (const auto& id : ids) preload_ids_.push_back(id);
}

size_t RemoteRepository::len() {
  Value v = gated("__len__", {});
  return v.is_int() ? static_cast<size_t>(v.as_uint()) : 0;
}

std::vector<std::string> RemoteRepository::list(std::optional<size_t> limit, std::optional<std::string> marker) {
  return list(limit, std::move(marker), 0, 0);
}

namespace {
std::vector<std::string> ids_of(const Value& v) {
  std::vector<std::string> out;
  // One wrong entry refuses the whole list, so no partial result gets out.
  if (v.kind() != Value::Kind::List) throw UnexpectedRPCDataFormatFromServer(unexpected_value_text(v));
  for (const Value& e : v.as_list()) {
    if (!e.is_bytes()) throw UnexpectedRPCDataFormatFromServer(unexpected_value_text(v));
    out.push_back(e.as_bytes().data);
  }
  return out;
}
}  // namespace

std::vector<std::string> RemoteRepository::list(std::optional<size_t> limit, std::optional<std::string> marker,
                                                uint32_t mask, uint32_t value) {
  Value::Map a;
  a.emplace_back(Value("limit"), limit ? Value(*limit) : Value());
  a.emplace_back(Value("marker"), marker ? Value(Bytes(*marker)) : Value());
  a.emplace_back(Value("mask"), Value(mask));
  a.emplace_back(Value("value"), Value(value));
  return ids_of(gated("list", std::move(a)));
}

std::pair<std::vector<std::string>, Value> RemoteRepository::scan(std::optional<size_t> limit, const Value& state) {
  Value::Map a;
  a.emplace_back(Value("limit"), limit ? Value(*limit) : Value());
  a.emplace_back(Value("state"), state);
  Value v = gated("scan", std::move(a));
  // The reply must be a pair of ids and state; the state is handed back without being looked at.
  if (v.kind() != Value::Kind::List || v.as_list().size() != 2)
    throw UnexpectedRPCDataFormatFromServer(unexpected_value_text(v));
  return {ids_of(v.as_list()[0]), v.as_list()[1]};
}

void RemoteRepository::commit(bool compact, double threshold) {
  Value::Map a;
  a.emplace_back(Value("compact"), Value(compact));
  a.emplace_back(Value("threshold"), Value(threshold));
  gated("commit", std::move(a));
}

void RemoteRepository::rollback() { gated("rollback", {}); }

Value::Map RemoteRepository::info() {
  Value v = gated("info", {});
  if (v.kind() != Value::Kind::Map) throw UnexpectedRPCDataFormatFromServer(unexpected_value_text(v));
  return v.as_map();
}

bool RemoteRepository::check(bool repair, double max_duration) {
  Value::Map a;
  a.emplace_back(Value("repair"), Value(repair));
  a.emplace_back(Value("max_duration"), Value(max_duration));
  Value v = gated("check", std::move(a));
  // Any reply but a true Boolean counts as a failed check.
  return v.kind() == Value::Kind::Bool && v.as_bool();
}

void RemoteRepository::destroy() { gated("destroy", {}); }

void RemoteRepository::break_lock() { gated("break_lock", {}); }

uint32_t RemoteRepository::flags(std::string_view id, uint32_t mask, std::optional<uint32_t> value) {
  Value::Map a;
  a.emplace_back(Value("id"), Value(Bytes(id)));
  a.emplace_back(Value("mask"), Value(mask));
  a.emplace_back(Value("value"), value ? Value(*value) : Value());
  Value v = gated("flags", std::move(a));
  return v.is_int() ? static_cast<uint32_t>(v.as_uint()) : 0;
}

std::vector<uint32_t> RemoteRepository::flags_many(const std::vector<std::string>& ids, uint32_t mask,
                                                   std::optional<uint32_t> value) {
  Value::List l;
  for (const auto& id : ids) l.emplace_back(Bytes(id));
  Value::Map a;
  a.emplace_back(Value("ids"), Value(std::move(l)));
  a.emplace_back(Value("mask"), Value(mask));
  a.emplace_back(Value("value"), value ? Value(*value) : Value());
  Value v = gated("flags_many", std::move(a));
  // An entry that is not an integer becomes 0 and is not left out, so results stay in line with
  // the reply's entries. A reply that is not a list gives an empty result.
  std::vector<uint32_t> out;
  if (v.kind() == Value::Kind::List)
    for (const Value& e : v.as_list()) out.push_back(e.is_int() ? static_cast<uint32_t>(e.as_uint()) : 0);
  return out;
}

std::optional<uint64_t> RemoteRepository::get_free_nonce() {
  Value v = gated("get_free_nonce", {});
  // Null becomes no value, which keeps it apart from the number 0.
  if (v.is_none()) return std::nullopt;
  return v.as_uint();
}

void RemoteRepository::commit_nonce_reservation(uint64_t next_unreserved, std::optional<uint64_t> start_nonce) {
  Value::Map a;
  a.emplace_back(Value("next_unreserved"), Value(next_unreserved));
  a.emplace_back(Value("start_nonce"), start_nonce ? Value(*start_nonce) : Value());
  gated("commit_nonce_reservation", std::move(a));
}

}  // namespace zelk
