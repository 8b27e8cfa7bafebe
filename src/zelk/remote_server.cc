/*
 * Serves one repository to one client over a byte stream, answering each call in the wire form it
 * came in. Bytes go from serve or feed through take_input and next_request to handle, which turns
 * both forms into named arguments for call; call finds the method in a static table, checks the
 * arguments and runs the handler. A failure inside call becomes an error reply, while a malformed
 * request throws out of handle and ends serve. The repository that open stores is shared by the
 * handlers, so open must come before the methods that need it; close_repository gives it up at the
 * end.
 */
#include "zelk/remote_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <functional>

#include "zelk/constants.h"
#include "zelk/helpers/fs.h"
#include "zelk/helpers/msgpack_codec.h"
#include "zelk/helpers/signals.h"
#include "zelk/helpers/sysinfo.h"
#include "zelk/logger.h"
#include "zelk/platform/os.h"

namespace zelk {

namespace {
LazyLogger logger = create_logger("zelk.remote");

bool is_number(const Value& v) { return v.is_int() || v.kind() == Value::Kind::Float; }
// Expects a value that passed is_number. The unsigned kind is read through its own accessor,
// because values above the signed 64-bit maximum have no signed form. Integers beyond 2^53 may be
// rounded.
double number(const Value& v) {
  if (v.kind() == Value::Kind::Float) return v.as_float();
  if (v.kind() == Value::Kind::UInt) return static_cast<double>(v.as_uint());
  return static_cast<double>(v.as_int());
}
// Both integer kinds have to be accepted, since a non-negative number can be held as either one;
// only the signed kind needs the test against zero.
bool is_count(const Value& v) { return v.kind() == Value::Kind::UInt || (v.kind() == Value::Kind::Int && v.as_int() >= 0); }
bool is_id(const Value& v) { return v.is_bytes() && v.as_bytes().data.size() == 32; }

// Why `v` does not fit `type`; empty when it fits.
std::string mismatch(RpcArg type, const Value& v) {
  // The handlers read their arguments with as_bytes, as_list or as_uint and test nothing but nil,
  // so each case must guarantee what those reads rely on. A kind added to RpcArg needs a case
  // here, or its arguments are refused by the final return.
  switch (type) {
    case RpcArg::Bool:
      return v.kind() == Value::Kind::Bool ? "" : "a boolean is required";
    case RpcArg::OptBool:
      return v.is_none() || v.kind() == Value::Kind::Bool ? "" : "nil or a boolean is required";
    case RpcArg::OptSeconds:
      // Nil is settled here; anything else falls into the Seconds case, so both kinds share one
      // range rule.
      if (v.is_none()) return "";
      [[fallthrough]];
    case RpcArg::Seconds:
      // NaN and infinity are valid MessagePack floats, but no usable waiting time, hence the
      // finiteness test next to the sign test.
      return is_number(v) && std::isfinite(number(v)) && number(v) >= 0 ? "" : "a number of seconds >= 0 is required";
    case RpcArg::Fraction:
      // No finiteness test is needed: NaN fails both comparisons and infinity fails the upper one.
      // The bounds 0 and 1 themselves are accepted.
      return is_number(v) && number(v) >= 0 && number(v) <= 1 ? "" : "a number from 0 to 1 is required";
    case RpcArg::Path: {
      if (!v.is_str() && !v.is_bytes()) return "a path (text or bytes) is required";
      const std::string& s = v.is_str() ? v.as_str() : v.as_bytes().data;
      // System calls take a path as a C string, which ends at the first NUL: "/repo", NUL, "x"
      // would be checked as one name and opened as "/repo".
      if (s.empty() || s.find('\0') != std::string::npos) return "the path is empty or holds a NUL byte";
      return "";
    }
    case RpcArg::Id:
      return is_id(v) ? "" : "a 32-byte id is required";
    case RpcArg::OptId:
      return v.is_none() || is_id(v) ? "" : "nil or a 32-byte id is required";
    case RpcArg::Ids:
      if (v.kind() != Value::Kind::List) return "a list of 32-byte ids is required";
      for (const Value& e : v.as_list())
        if (!is_id(e)) return "a list of 32-byte ids is required";
      return "";
    case RpcArg::Data:
      if (!v.is_bytes()) return "bytes are required";
      return v.as_bytes().data.size() <= static_cast<size_t>(MAX_OBJECT_SIZE) ? "" : "the object is too large";
    case RpcArg::KeyData: {
      if (!v.is_bytes() && !v.is_str()) return "bytes are required";
      size_t n = v.is_str() ? v.as_str().size() : v.as_bytes().data.size();
      return n <= static_cast<size_t>(MAX_OBJECT_SIZE) ? "" : "the key is too large";
    }
    case RpcArg::Count:
      return is_count(v) ? "" : "an integer >= 0 is required";
    case RpcArg::OptCount:
      return v.is_none() || is_count(v) ? "" : "nil or an integer >= 0 is required";
    case RpcArg::U32:
      // This bound is what makes the handlers' casts to uint32_t lossless. Without it 4294967296
      // would silently become 0.
      return is_count(v) && v.as_uint() <= 0xFFFFFFFFu ? "" : "an integer from 0 to 4294967295 is required";
    case RpcArg::OptU32:
      return v.is_none() || (is_count(v) && v.as_uint() <= 0xFFFFFFFFu) ? ""
                                                                      : "nil or an integer from 0 to 4294967295 is required";
    case RpcArg::OptState:
      if (v.is_none()) return "";
      // The size test must come before the element tests, which index the list directly. The scan
      // handler later reads the three elements without looking again.
      if (v.kind() == Value::Kind::List && v.as_list().size() == 3 && is_count(v.as_list()[0]) &&
          is_count(v.as_list()[1]) && is_count(v.as_list()[2]))
        return "";
      return "nil or [segment, offset, end segment] is required";
    case RpcArg::Any:
      return "";
  }
  return "unknown parameter kind";
}

std::optional<double> opt_seconds(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return number(v);
}
std::optional<uint32_t> opt_u32(const Value& v) {
  if (v.is_none()) return std::nullopt;
  return static_cast<uint32_t>(v.as_uint());
}
// Only for arguments of the Path and KeyData kinds, which may arrive as text or as bytes; a value
// of another kind must not get here.
std::string bytes_of(const Value& v) { return v.is_str() ? v.as_str() : v.as_bytes().data; }

Value ids_value(const std::vector<std::string>& ids) {
  Value::List l;
  l.reserve(ids.size());
  for (const auto& id : ids) l.emplace_back(Bytes(id));
  return Value(std::move(l));
}

// A final newline adds no empty line, while empty lines in between are kept: "a\nb\n" gives "a",
// "b", and "a\n\nb" gives "a", "", "b". Empty text gives an empty list.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

Value text_list(const std::vector<std::string>& lines) {
  Value::List l;
  for (const auto& s : lines) l.emplace_back(s);
  return Value(std::move(l));
}

}  // namespace

// The method table. Its handlers run after every argument has been named and checked
// against its kind, and after the repository check when the method needs one.
struct RpcMethodTable {
  using Args = std::vector<Value>;
  static const std::vector<RpcMethod>& get();
};

const std::vector<RpcMethod>& RpcMethodTable::get() {
  using A = RpcArg;
  // In the default column, std::nullopt marks a required argument, whereas this value is a real
  // default of nil. Mixing them up would turn an optional argument into a required one.
  const Value nil;
  // Built once, on the first call, and never changed afterwards. find_rpc_method hands out
  // pointers into it and positional_names hands out views of its strings, so it has to outlive
  // every request.
  static const std::vector<RpcMethod> t = {
      {"__len__", "1.0.0", {}, 0, 0, true,
       [](RepositoryServer&, Repository* r, Args&) { return Value(r->len()); }},
      {"check", "1.0.0", {{"repair", A::Bool, Value(false)}, {"max_duration", A::Seconds, Value(0), "1.2.0a4", Value(0)}},
       1, 1, true, [](RepositoryServer&, Repository* r, Args& a) { return Value(r->check(a[0].as_bool(), number(a[1]))); }},
      {"commit", "1.0.0",
       {{"compact", A::Bool, Value(true), "1.2.0a0"}, {"threshold", A::Fraction, Value(0.1), "1.2.0a8"}}, 0, 0, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         r->commit(a[0].as_bool(), number(a[1]));
         return Value();
       }},
      {"delete", "1.0.0", {{"id", A::Id, std::nullopt}}, 1, 1, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         r->delete_(a[0].as_bytes().data);
         return Value();
       }},
      {"destroy", "1.0.0", {}, 0, 0, true,
       [](RepositoryServer& s, Repository* r, Args&) {
         r->destroy();
         // The object is dropped without the exit call that close_repository makes, as its
         // repository has just been destroyed. r dangles from here on, and later methods that need
         // a repository are refused by repo until the next open.
         s.repository_.reset();
         return Value();
       }},
      {"flags", "2.0.0b2", {{"id", A::Id, std::nullopt}, {"mask", A::U32, Value(0xFFFFFFFFu)}, {"value", A::OptU32, nil}},
       -1, -1, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         return Value(r->flags(a[0].as_bytes().data, static_cast<uint32_t>(a[1].as_uint()), opt_u32(a[2])));
       }},
      {"flags_many", "2.0.0b2",
       {{"ids", A::Ids, std::nullopt}, {"mask", A::U32, Value(0xFFFFFFFFu)}, {"value", A::OptU32, nil}}, -1, -1, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         std::vector<std::string> ids;
         for (const Value& e : a[0].as_list()) ids.push_back(e.as_bytes().data);
         Value::List out;
         for (uint32_t f : r->flags_many(ids, static_cast<uint32_t>(a[1].as_uint()), opt_u32(a[2]))) out.emplace_back(f);
         return Value(std::move(out));
       }},
      {"get", "1.0.0", {{"id", A::Id, std::nullopt}, {"read_data", A::Bool, Value(true)}}, 1, 1, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         return Value(Bytes(r->get(a[0].as_bytes().data, a[1].as_bool())));
       }},
      {"list", "1.0.0",
       {{"limit", A::OptCount, nil},
        {"marker", A::OptId, nil},
        {"mask", A::U32, Value(0), "2.0.0b2", Value(0)},
        {"value", A::U32, Value(0), "2.0.0b2", Value(0)}},
       2, 2, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         std::optional<size_t> limit;
         if (!a[0].is_none()) limit = static_cast<size_t>(a[0].as_uint());
         std::optional<std::string> marker;
         if (!a[1].is_none()) marker = a[1].as_bytes().data;
         return ids_value(
             r->list(limit, marker, static_cast<uint32_t>(a[2].as_uint()), static_cast<uint32_t>(a[3].as_uint())));
       }},
      {"scan", "2.0.0b3", {{"limit", A::OptCount, nil}, {"state", A::OptState, nil}}, -1, -1, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         // Only nil selects LIST_SCAN_LIMIT; an explicit 0 is handed to the store as 0.
         size_t limit = a[0].is_none() ? static_cast<size_t>(LIST_SCAN_LIMIT) : static_cast<size_t>(a[0].as_uint());
         std::optional<Repository::ScanState> state;
         if (!a[1].is_none()) {
           const auto& l = a[1].as_list();
           state = Repository::ScanState{l[0].as_uint(), l[1].as_uint(), l[2].as_uint()};
         }
         auto [ids, st] = r->scan(limit, state);
         // The second element of the reply has the very shape that the OptState check accepts, so
         // a client can send it back unchanged as "state" to go on from there. Keep the order
         // segment, offset, end segment in both places.
         Value::List s{Value(st.segment), Value(st.offset), Value(st.end_segment)};
         return Value(Value::List{ids_value(ids), Value(std::move(s))});
       }},
      {"negotiate", "1.0.0", {{"client_data", A::Any, std::nullopt}}, 1, 1, false,
       [](RepositoryServer& s, Repository*, Args& a) { return s.negotiate(a[0]); }},
      {"open", "1.0.0",
       {{"path", A::Path, std::nullopt},
        {"create", A::Bool, Value(false)},
        {"lock_wait", A::OptSeconds, nil},
        {"lock", A::Bool, Value(true)},
        {"exclusive", A::OptBool, nil},
        {"append_only", A::Bool, Value(false), "1.0.7", Value(false)},
        {"make_parent_dirs", A::Bool, Value(false), "1.1.9", Value(false)}},
       6, 4, false,
       [](RepositoryServer& s, Repository*, Args& a) {
         // "exclusive" has three states: nil reaches the store as nullopt, which is distinct from
         // an explicit false. The path may be bytes, so names that are not valid UTF-8 can be
         // opened too.
         return Value(Bytes(s.open(bytes_of(a[0]), a[1].as_bool(), opt_seconds(a[2]), a[3].as_bool(),
                                   a[4].is_none() ? std::nullopt : std::optional<bool>(a[4].as_bool()), a[5].as_bool(),
                                   a[6].as_bool())));
       }},
      {"info", "2.0.0a3", {}, 0, 0, true, [](RepositoryServer&, Repository* r, Args&) { return Value(r->info()); }},
      {"put", "1.0.0", {{"id", A::Id, std::nullopt}, {"data", A::Data, std::nullopt}}, 2, 2, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         r->put(a[0].as_bytes().data, a[1].as_bytes().data);
         return Value();
       }},
      {"rollback", "1.0.0", {}, 0, 0, true,
       [](RepositoryServer&, Repository* r, Args&) {
         r->rollback();
         return Value();
       }},
      {"save_key", "1.0.0", {{"keydata", A::KeyData, std::nullopt}}, 1, 1, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         // Append-only protects the key as well: a client could otherwise replace it.
         if (r->append_only()) throw Error("save_key is not allowed: the repository is in append-only mode");
         r->save_key(bytes_of(a[0]));
         return Value();
       }},
      {"load_key", "1.0.0", {}, 0, 0, true,
       [](RepositoryServer&, Repository* r, Args&) { return Value(Bytes(r->load_key())); }},
      {"break_lock", "1.0.0", {}, 0, 0, true,
       [](RepositoryServer&, Repository* r, Args&) {
         r->break_lock();
         return Value();
       }},
      // The store takes the nonce calls without the exclusive lock for a bug of its caller;
      // here the caller is a peer that opened the repository otherwise, which is refused as such.
      {"get_free_nonce", "1.0.0", {}, 0, 0, true,
       [](RepositoryServer&, Repository* r, Args&) {
         if (!r->exclusive_lock_held()) throw ExclusiveLockRequired("get_free_nonce");
         auto n = r->get_free_nonce();
         return n ? Value(*n) : Value();
       }},
      {"commit_nonce_reservation", "1.0.0", {{"next_unreserved", A::Count, std::nullopt}, {"start_nonce", A::OptCount, nil}},
       2, 2, true,
       [](RepositoryServer&, Repository* r, Args& a) {
         if (!r->exclusive_lock_held()) throw ExclusiveLockRequired("commit_nonce_reservation");
         std::optional<uint64_t> start;
         if (!a[1].is_none()) start = a[1].as_uint();
         r->commit_nonce_reservation(a[0].as_uint(), start);
         return Value();
       }},
      {"inject_exception", "1.0.0", {{"kind", A::Any, std::nullopt}}, -1, -1, false,
       [](RepositoryServer& s, Repository*, Args& a) {
         s.inject_exception(a[0]);
         return Value();
       }},
  };
  return t;
}

// Gives the first `count` parameter names, so the order of a method's parameters is part of the
// positional wire form. For "open" the count of 6 ends at append_only; make_parent_dirs is left
// out and gets its default, false, in call. A count of zero or less gives an empty list.
std::vector<std::string_view> RpcMethod::positional_names(int count) const {
  std::vector<std::string_view> out;
  for (int i = 0; i < count && i < static_cast<int>(params.size()); ++i) out.push_back(params[static_cast<size_t>(i)].name);
  return out;
}

const RpcMethod* find_rpc_method(std::string_view name) {
  for (const RpcMethod& m : RpcMethodTable::get())
    if (m.name == name) return &m;
  return nullptr;
}

namespace {

// What an error reply says about the failure in flight.
struct Failure {
  std::string cls;
  std::vector<Value> args;
  std::string full;       // complete trace text
  std::string short_msg;  // get_message of an Error; "Class: text" otherwise
  // Set for the Error branch alone. It decides whether the short message is sent as one line or
  // split, and whether the traceback flag below is honoured.
  bool is_error = false;
  bool traceback = true;
  std::string error_message;  // for the positional form's log line
  bool is_signal = false;
};

// Must be called from within a catch block: the bare throw raises the exception in flight again so
// that it can be sorted by type, and with none in flight it would terminate the program. Handlers
// are tried from top to bottom, so the Error branch has to stay first to win over the wider ones.
Failure describe_current_failure() {
  Failure f;
  try {
    throw;
  } catch (const Error& e) {
    f.cls = std::string(e.name());
    f.args = e.args();
    f.full = e.trace_text();
    f.short_msg = e.get_message();
    f.is_error = true;
    f.traceback = e.traceback();
    f.error_message = e.get_message();
  } catch (const Exception& e) {
    f.cls = std::string(e.name());
    f.args = e.args();
    f.full = e.trace_text();
    f.short_msg = f.cls + ": " + e.get_message();
  } catch (const SignalException& e) {
    // 15 is SIGTERM and 1 is SIGHUP; any other signal is reported as KeyboardInterrupt.
    f.cls = e.signum() == 15 ? "SigTerm" : e.signum() == 1 ? "SigHup" : "KeyboardInterrupt";
    f.full = signal_trace_text();
    if (f.full.empty()) f.full = "Traceback (most recent call last):\n  (no stack recorded)\n" + f.cls;
    f.short_msg = f.cls;
    f.is_signal = true;
  } catch (const std::exception& e) {
    f.cls = "Exception";
    f.args = {Value(std::string(e.what()))};
    f.full = std::string("Traceback (most recent call last):\n  (no stack recorded)\nException: ") + e.what();
    f.short_msg = std::string("Exception: ") + e.what();
  }
  return f;
}

// Ordinary outcomes of opening a repository, which handle answers without writing to the log. The
// match is on the exact class name, so a derived kind with its own name is still logged.
bool is_quiet_kind(const std::string& cls) {
  return cls == "DoesNotExist" || cls == "AlreadyExists" || cls == "PathNotAllowed";
}

// Arguments that are not text, bytes or integers become nil (a reply that cannot be packed otherwise).
std::vector<Value> simple_args(const std::vector<Value>& args) {
  // Unsupported values are replaced, not removed, so the list keeps its length and each remaining
  // argument keeps its place.
  std::vector<Value> out;
  for (const Value& a : args) out.push_back(a.is_str() || a.is_bytes() || a.is_int() ? a : Value());
  return out;
}

// The entries follow the order of ERROR_REPLY_KEYS in the header; change both together. An Error's
// message stays a single list element even if it holds newlines, while the short text of other
// failures is split into lines.
void pack_map_error(std::string& out, const Value& msgid, const Failure& f, const std::vector<Value>& args) {
  Value::Map m;
  m.emplace_back(Value("i"), msgid);
  m.emplace_back(Value("exception_class"), Value(f.cls));
  m.emplace_back(Value("exception_args"), Value(Value::List(args)));
  m.emplace_back(Value("exception_full"), text_list(split_lines(f.full)));
  m.emplace_back(Value("exception_short"),
                 f.is_error ? text_list({f.short_msg}) : text_list(split_lines(f.short_msg)));
  m.emplace_back(Value("exception_trace"), Value(f.is_error ? f.traceback : true));
  m.emplace_back(Value("sysinfo"), Value(sysinfo()));
  out += packb(Value(std::move(m)));
}

void write_all(int fd, std::string_view data) {
  // A single write may take only part of the data, above all on a pipe, so the loop drops what was
  // taken and carries on with the rest. Returning normally means that everything was written.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // The non-blocking flag belongs to the open file description, which other processes may
        // share, so EAGAIN can occur even after serve has cleared the flag. Waiting up to a second
        // for room avoids a busy loop; the result of poll is not needed, as the write is simply
        // tried again.
        struct pollfd p {fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);
        continue;
      }
      throw_os_error(errno, "<stdout>");
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void set_nonblocking(int fd, bool on) {
  // The current flags are read first so that only O_NONBLOCK changes. A descriptor that cannot be
  // queried, such as a closed one, is left alone.
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0) return;
  ::fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// `abs` (absolute) with every symbolic link replaced by its target, one component at a
// time, the way the kernel walks it: a ".." steps out of what a link really names, also
// after missing components, which a lexical tidy-up of the rest would not see. Components
// that do not exist (or cannot be looked at) stay as written, for the store to create or
// refuse. The result is absolute, without ".", "..", repeated or trailing "/".
std::string resolve_links(const std::string& abs) {
  // A stack, so that a link's target can be put in front of what is left. With /a/l linking to
  // /b/c, "/a/l/../x" walks to /a, meets the link, restarts with b and c, steps back from /b/c to
  // /b and ends at /b/x; tidying the text alone would give /a/x.
  std::vector<std::string> todo;  // components still to walk, the next one last
  auto push = [&todo](std::string_view p) {
    std::vector<std::string> parts;
    for (size_t i = 0; i <= p.size();) {
      // Empty pieces are skipped, which removes repeated and trailing slashes: "a//b/" yields just
      // "a" and "b". They are then appended in reverse, as the next component is taken from the
      // end.
      size_t j = std::min(p.find('/', i), p.size());
      if (j > i) parts.emplace_back(p.substr(i, j - i));
      i = j + 1;
    }
    todo.insert(todo.end(), parts.rbegin(), parts.rend());
  };
  push(abs);
  std::string out;  // resolved so far: "" for the root, else "/a/b" (no links in it)
  int links = 0;
  while (!todo.empty()) {
    std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    if (c == "..") {
      // Cuts off the last component: "/a/b" becomes "/a", and "/a" becomes "". At the root there
      // is nothing to cut, so ".." stays there.
      out.resize(out.empty() ? 0 : out.rfind('/'));
      continue;
    }
    std::string next = out + "/" + c;
    struct ::stat st;
    if (os::lstat(next, &st) == 0 && S_ISLNK(st.st_mode)) {
      // Links that lead back to themselves would keep refilling the stack for good. Up to 40 links
      // are followed for one path and the next one fails with ELOOP, counted over the whole walk.
      if (++links > 40) throw_os_error(ELOOP, abs);
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(next, ec).string();
      if (ec) throw_os_error(ec.value(), next);
      // An absolute target starts again from the root. For a relative one `out` still names the
      // directory that holds the link, which is where the target has to be resolved from.
      if (!target.empty() && target.front() == '/') out.clear();
      push(target);
      continue;
    }
    out = std::move(next);
  }
  return out.empty() ? "/" : out;
}

// Replies collected past this size are written before the next request is handled.
constexpr size_t REPLY_FLUSH_SIZE = 4 * 1024 * 1024;
}  // namespace

RepositoryServer::RepositoryServer(std::optional<std::vector<std::string>> restrict_to_paths,
                                   std::optional<std::vector<std::string>> restrict_to_repositories, bool append_only,
                                   std::optional<int64_t> storage_quota)
    : restrict_to_paths_(std::move(restrict_to_paths)),
      restrict_to_repositories_(std::move(restrict_to_repositories)),
      append_only_(append_only),
      storage_quota_(storage_quota),
      unpacker_(get_limited_unpacker("server")) {}

RepositoryServer::~RepositoryServer() { close_repository(std::make_exception_ptr(Error("connection ended"))); }

void RepositoryServer::close_repository(std::exception_ptr error) {
  if (!repository_) return;
  // Taking the pointer out first leaves repository_ empty even if exit throws, so a second close,
  // for example from the destructor after serve has ended, does nothing.
  std::unique_ptr<Repository> r = std::move(repository_);
  try {
    r->exit(error);
  } catch (const Exception& e) {
    logger.debug("closing the repository failed: %s", e.get_message());
  }
}

Repository& RepositoryServer::repo(std::string_view method) {
  if (!repository_) throw Error("RPC method " + std::string(method) + " needs an open repository (call open first)");
  return *repository_;
}

std::string RepositoryServer::resolve_path(std::string_view path) {
  namespace fs = std::filesystem;
  std::string p(path);
  // "/~/repo" means repo below the base directory, and "/./repo" means repo below the current one.
  // substr(3) drops the three marker characters, so the first becomes base + "/repo". Other
  // absolute paths are taken as they are, and relative ones are put below the current directory.
  if (p.rfind("/~/", 0) == 0) {
    std::string base = get_base_dir(true).value_or("/");
    p = base + "/" + p.substr(3);
  } else if (p.rfind("/./", 0) == 0) {
    p = fs::current_path().string() + "/" + p.substr(3);
  }
  if (p.empty() || p.front() != '/') p = fs::current_path().string() + "/" + p;
  return resolve_links(p);
}

Value RepositoryServer::negotiate(const Value& client_data) {
  // A client that sends the bare protocol number gets the same number back, and logging stays as
  // it was. Other data is answered with a map holding the server's version, and a map from the
  // client also switches the log to JSON.
  if (client_data.is_int() && client_data.as_int() == RPC_PROTOCOL_VERSION) return Value(RPC_PROTOCOL_VERSION);
  client_version_ = program_version();
  if (client_data.kind() == Value::Kind::Map) {
    for (const auto& [k, v] : client_data.as_map()) {
      if (!k.is_str() || k.as_str() != "client_version" || v.kind() != Value::Kind::List) continue;
      VersionTuple t;
      bool ok = true;
      for (const Value& e : v.as_list()) {
        // One element that is not an integer discards the whole version, so client_version_ never
        // holds a partly read one; it then keeps the server's own version set above.
        if (!e.is_int()) ok = false;
        else t.push_back(e.as_int());
      }
      if (ok) client_version_ = t;
    }
    LoggingOptions lo;
    lo.is_serve = true;
    lo.json = true;
    // The level is read before setup_logging runs, so the verbosity in force until now carries
    // over to the JSON set-up.
    lo.level = std::string(level_name(create_logger("").effectiveLevel()));
    setup_logging(lo);
    logger.debug("Initialized logging system for JSON-based protocol");
  }
  Value::List v;
  for (int64_t e : program_version()) v.emplace_back(e);
  Value::Map m;
  m.emplace_back(Value("server_version"), Value(std::move(v)));
  return Value(std::move(m));
}

std::string RepositoryServer::open(const std::string& path, bool create, std::optional<double> lock_wait, bool lock,
                                   std::optional<bool> exclusive, bool append_only, bool make_parent_dirs) {
  logger.debug("Resolving repository path %r", path);
  std::string resolved = resolve_path(path);
  logger.debug("Resolved repository path to %r", resolved);
  std::string with_slash = resolved + "/";
  // An absent list means no restriction, while a list that is present but empty refuses every
  // path. Both sides go through resolve_path, so they are compared with links and ".." already
  // resolved.
  if (restrict_to_paths_) {
    bool ok = false;
    for (const auto& allowed : *restrict_to_paths_) {
      std::string a = resolve_path(allowed);
      // The closing slash makes the prefix test stop at whole components: "/srv/a/" matches
      // "/srv/a/" and "/srv/a/x/" but not "/srv/ab/". The root already ends in a slash and must
      // not get a second one.
      if (a != "/") a += "/";
      if (with_slash.rfind(a, 0) == 0) ok = true;
    }
    if (!ok) throw PathNotAllowed(resolved);
  }
  if (restrict_to_repositories_) {
    bool ok = false;
    for (const auto& allowed : *restrict_to_repositories_) {
      std::string a = resolve_path(allowed);
      if (a != "/") a += "/";
      // Needs equality where the check above accepts a prefix: the repository itself is allowed,
      // directories below it are not. When both lists are set, a path has to pass both checks.
      if (with_slash == a) ok = true;
    }
    if (!ok) throw PathNotAllowed(resolved);
  }
  // One repository per connection: a second open first closes (and unlocks) the first.
  close_repository();
  Repository::Options o;
  o.create = create;
  o.exclusive = exclusive;
  o.lock_wait = lock_wait;
  o.lock = lock;
  o.append_only = append_only || (append_only_ && !create);
  o.storage_quota = storage_quota_;
  o.make_parent_dirs = make_parent_dirs;
  // Kept in a local until enter has succeeded, so repository_ never holds a repository that failed
  // to open. The previous one is closed by then, so a failed open leaves none, whereas a path
  // refused by the checks above leaves the previous one open.
  auto r = std::make_unique<Repository>(resolved, o);
  r->enter();
  repository_ = std::move(r);
  // Stays set after the repository is closed or destroyed. serve uses it to tell a client that
  // went away without ever opening one.
  opened_ = true;
  return repository_->id();
}

// A kind that is not text, or matches none of these names, raises nothing, and the call then
// returns nil like any other without a result.
void RepositoryServer::inject_exception(const Value& kind) {
  std::string k = kind.is_str() ? kind.as_str() : std::string();
  const char* s1 = "test string";
  if (k == "DoesNotExist") throw Repository::DoesNotExist(s1);
  if (k == "AlreadyExists") throw Repository::AlreadyExists(s1);
  if (k == "CheckNeeded") throw Repository::CheckNeeded(s1);
  if (k == "IntegrityError") throw IntegrityError(s1);
  if (k == "PathNotAllowed") throw PathNotAllowed("foo");
  if (k == "ObjectNotFound") throw Repository::ObjectNotFound(s1, "test string2");
  if (k == "InvalidRPCMethod") throw InvalidRPCMethod(s1);
  if (k == "divide") throw ZeroDivisionError();
}

Value RepositoryServer::call(std::string_view method, Value::Map given) {
  const RpcMethod* m = find_rpc_method(method);
  if (m == nullptr) throw InvalidRPCMethod(std::string(method));
  // Name the arguments; names the method lacks are dropped (newer clients send more).
  std::vector<Value> a(m->params.size());
  // Kept apart from the values because an argument sent as nil counts as given: it gets no default
  // and must pass the check of its kind. An explicit nil for a Bool parameter is therefore
  // refused.
  std::vector<bool> have(m->params.size(), false);
  for (auto& [k, v] : given) {
    if (!k.is_str()) continue;
    for (size_t i = 0; i < m->params.size(); ++i)
      if (m->params[i].name == k.as_str()) {
        // If a name is given twice, the later value replaces the earlier one.
        a[i] = std::move(v);
        have[i] = true;
        break;
      }
  }
  for (size_t i = 0; i < m->params.size(); ++i) {
    const RpcParam& p = m->params[i];
    if (!have[i]) {
      if (!p.dflt) throw InvalidRPCArgument(std::string(p.name), std::string(method), "missing");
      a[i] = *p.dflt;
    }
    // Defaults pass the same check as sent values, so a table entry whose default does not fit its
    // kind would make each call that omits the argument fail.
    std::string why = mismatch(p.kind, a[i]);
    if (!why.empty()) throw InvalidRPCArgument(std::string(p.name), std::string(method), why);
  }
  // Looked up only once the arguments are valid, so a bad argument is reported before a missing
  // repository. Methods that do not need one get a null pointer and must not use it.
  Repository* r = m->needs_repository ? &repo(method) : nullptr;
  return m->run(*this, r, a);
}

void RepositoryServer::handle(Value request, std::string& out) {
  bool map_form;
  Value msgid;
  std::string method;
  Value::Map args;
  if (request.kind() == Value::Kind::Map) {
    map_form = true;
    Value *i = nullptr, *mv = nullptr, *av = nullptr;
    for (auto& [k, v] : request.as_map()) {
      if (!k.is_str()) continue;
      if (k.as_str() == "i") i = &v;
      else if (k.as_str() == "m") mv = &v;
      else if (k.as_str() == "a") av = &v;
    }
    // Thrown outside the try block below, so no reply is made: without a usable id the client
    // could not match one to its request. Nothing has been moved out of the request yet.
    if (!i || !mv || !av || !i->is_int() || av->kind() != Value::Kind::Map)
      throw UnexpectedRPCDataFormatFromClient(std::string(VERSION));
    msgid = *i;
    // A name that is not text cannot be a method: the call fails like an unknown name.
    method = mv->is_str() ? mv->as_str() : std::string("<not a text>");
    args = std::move(av->as_map());
  } else if (request.kind() == Value::Kind::List && request.as_list().size() == 4) {
    map_form = false;
    auto& l = request.as_list();
    if (!l[1].is_int() || !l[2].is_str() || l[3].kind() != Value::Kind::List)
      throw UnexpectedRPCDataFormatFromClient(std::string(VERSION));
    msgid = l[1];
    method = l[2].as_str();
    const RpcMethod* m = find_rpc_method(method);
    auto& values = l[3].as_list();
    // Unlike in the map form, an unknown method is a format error here and ends the connection. A
    // negative count marks methods that exist only in the map form, such as "scan". "open" needs
    // at least 4 values, so a request with 3 is refused.
    if (!m || m->positional < 0 || values.size() < static_cast<size_t>(m->positional_min))
      throw UnexpectedRPCDataFormatFromClient(std::string(VERSION));
    std::vector<std::string_view> names = m->positional_names(m->positional);
    // Values beyond the known names are ignored, and names without a value are left for call to
    // fill with defaults: "open" with 4 values gets exclusive as nil and append_only as false.
    for (size_t k = 0; k < names.size() && k < values.size(); ++k)
      args.emplace_back(Value(std::string(names[k])), std::move(values[k]));
  } else {
    throw UnexpectedRPCDataFormatFromClient(std::string(VERSION));
  }

  Value result;
  try {
    result = call(method, std::move(args));
  } catch (...) {
    Failure f = describe_current_failure();
    if (map_form) {
      if (!is_quiet_kind(f.cls)) logger.debug("%s", f.full);
      // An exception may carry an argument that cannot be packed. Cutting back to this length
      // removes a partly written reply but keeps the earlier replies in the buffer; the second
      // attempt then uses the reduced arguments.
      size_t mark = out.size();
      try {
        pack_map_error(out, msgid, f, f.args);
      } catch (const PackException&) {
        out.resize(mark);
        pack_map_error(out, msgid, f, simple_args(f.args));
      }
    } else {
      // The positional reply carries just the class name and a fixed text, so the trace has to go
      // to the server's log. In the map form the client receives the trace itself, and a debug
      // line is enough.
      if (!is_quiet_kind(f.cls)) {
        if (f.is_error) logger.error("%s", f.error_message);
        else logger.error("%s Exception in RPC call", f.cls);
        std::string text = f.full + "\n" + sysinfo();
        if (f.is_error && !f.traceback) logger.debug("%s", text);
        else logger.error("%s", text);
      }
      out += packb(Value(Value::List{Value(1), msgid, Value(f.cls), Value(REMOTE_EXCEPTION_TEXT)}));
    }
    // A signal ends the server after its reply: it was asked to stop.
    if (f.is_signal) throw;
    return;
  }
  // Packed straight into the output: an object read by "get" is copied once, not twice.
  Packer packer;
  if (map_form) {
    Value::Map m;
    m.emplace_back(Value("i"), msgid);
    m.emplace_back(Value("r"), std::move(result));
    packer.pack_into(out, Value(std::move(m)));
  } else {
    packer.pack_into(out, Value(Value::List{Value(1), msgid, Value(), std::move(result)}));
  }
}

void RepositoryServer::take_input(std::string_view data) {
  // Errors of the unpacker are turned into the protocol's own kind here and in next_request, so
  // callers see one error for unusable input, while the detail goes to the debug log.
  try {
    unpacker_->feed(data);
  } catch (const UnpackException& e) {
    logger.debug("Refused client data: %s", e.get_message());
    throw UnexpectedRPCDataFormatFromClient(std::string(VERSION));
  }
}

std::optional<Value> RepositoryServer::next_request() {
  try {
    return unpacker_->next();
  } catch (const UnpackException& e) {
    // Malformed, or costlier to decode than its size allows: nothing was built of it.
    logger.debug("Refused client data: %s", e.get_message());
    throw UnexpectedRPCDataFormatFromClient(std::string(VERSION));
  }
}

// Serves the same protocol without file descriptors: replies are appended to `out`, and the caller
// has to deliver them and clear the buffer. If a request throws, earlier replies remain in it.
void RepositoryServer::feed(std::string_view data, std::string& out) {
  take_input(data);
  while (auto v = next_request()) handle(std::move(*v), out);
}

void RepositoryServer::serve(int in_fd, int out_fd) {
  // sshd hands us pipes of 64 KiB: every object would take many wake-ups of both sides.
  enlarge_pipe(in_fd);
  enlarge_pipe(out_fd);
  // Input must not block in read, so that the loop gets back to check_signals. Replies and log
  // output are written in blocking mode instead, which makes a slow reader hold the server back.
  set_nonblocking(in_fd, true);
  set_nonblocking(out_fd, false);
  set_nonblocking(2, false);
  std::string buf(static_cast<size_t>(BUFSIZE), '\0');
  std::string out;
  try {
    for (;;) {
      check_signals();
      struct pollfd p {in_fd, POLLIN, 0};
      // A signal normally interrupts the wait with EINTR, and the loop returns to check_signals.
      // One that lands between that check and the poll goes unnoticed by poll, so the 10-second
      // limit bounds the delay.
      int rc = ::poll(&p, 1, 10000);
      if (rc < 0) {
        if (errno == EINTR) continue;
        throw_os_error(errno, "<stdin>");
      }
      if (rc == 0) continue;
      ssize_t n = ::read(in_fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        throw_os_error(errno, "<stdin>");
      }
      // End of input is the normal way for a client to finish. The notice goes to standard error,
      // since standard output may carry the protocol.
      if (n == 0) {
        if (repository_ || opened_) {
          close_repository();
        } else {
          std::string notice = "Zelk " + std::string(VERSION) + ": Got connection close before repository was opened.\n";
          write_all(2, notice);
        }
        return;
      }
      // Reads do not line up with requests: one may bring half a request or several. The inner
      // loop takes out the complete ones and the rest waits for more input. The reply buffer is
      // empty at this point, so a refusal here loses no answers.
      take_input(std::string_view(buf.data(), static_cast<size_t>(n)));
      try {
        while (auto v = next_request()) {
          handle(std::move(*v), out);
          // Without this limit, a client that sends many requests at once would have all their
          // replies pile up in memory. With "get" replies of just over 1 MiB each, the buffer is
          // written after the fourth.
          if (out.size() >= REPLY_FLUSH_SIZE) {
            write_all(out_fd, out);
            out.clear();
          }
        }
      } catch (...) {
        // What was answered before the failure (a signal's own reply too) still goes out.
        try {
          // A failed write must not replace the exception being handled, which is the real reason
          // for stopping, so an Exception raised here is dropped and the first one goes on.
          write_all(out_fd, out);
        } catch (const Exception&) {
        }
        throw;
      }
      write_all(out_fd, out);
      out.clear();
    }
  } catch (...) {
    // The store's exit receives the failure itself, so it can tell this from an orderly close. The
    // exception then goes on to the caller of serve.
    close_repository(std::current_exception());
    throw;
  }
}

}  // namespace zelk
