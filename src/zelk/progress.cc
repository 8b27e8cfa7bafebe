/*
 * Shows the progress of operations on standard error, as text lines that overwrite one another or
 * as JSON objects. Text goes through a logger, to which an indicator attaches a shared handler if
 * it has none; the last living indicator detaches it. JSON bypasses the logger and is written
 * straight to the stream. ProgressIndicatorPercent::show asks progress whether the next threshold
 * is reached, formats the message and hands it to output, which picks the form.
 */
#include "zelk/progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <iostream>

#include "zelk/helpers/errors.h"
#include "zelk/helpers/fmt.h"
#include "zelk/helpers/json.h"
#include "zelk/helpers/parseformat.h"
#include "zelk/helpers/text.h"
#include "zelk/logger.h"

namespace zelk {

namespace {
// Writes progress lines to standard error, each ended by a carriage return so the next
// one overwrites it (a line feed when log lines are JSON).
class ProgressHandler : public Handler {
 public:
  explicit ProgressHandler(std::string terminator) : terminator_(std::move(terminator)) {}

 protected:
  void write_line(const std::string& line) override {
    std::cerr << line << terminator_;
    std::cerr.flush();
  }

 private:
  std::string terminator_;
};

// The last id handed out; ids start at 1 and tell apart the operations of one process.
int64_t g_operation_counter = 0;
int g_living = 0;
std::shared_ptr<Handler> g_handler;  // ours, while attached

LazyLogger& progress_logger() {
  static LazyLogger l{std::string(ProgressIndicatorBase::LOGGER)};
  return l;
}

double wall_time() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
}  // namespace

std::optional<int> get_terminal_width() {
  // COLUMNS wins over the real window size if it is a whole number from 1 to 999999; values such
  // as "0" or "80x" fall through to the ioctl.
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end != c && *end == '\0' && v > 0 && v < 1000000) return static_cast<int>(v);
  }
  struct winsize ws {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return std::nullopt;
}

// The padding wipes what a longer previous line left on screen after the carriage return. At width
// 80 a message of length 30 gains 50 spaces; a longer message, or an unknown width, leaves the
// text as it is.
std::string justify_to_terminal_size(std::string_view message) {
  std::string out(message);
  if (auto w = get_terminal_width()) {
    size_t len = cp_length(out);
    if (len < static_cast<size_t>(*w)) out.append(static_cast<size_t>(*w) - len, ' ');
  }
  return out;
}

// ---- base ----

ProgressIndicatorBase::ProgressIndicatorBase(std::optional<std::string> msgid_)
    : id(++g_operation_counter), msgid(std::move(msgid_)), json(false), emit(false) {
  LazyLogger& lg = progress_logger();
  if (lg.handlerCount() == 0) {
    auto formatter = logging_formatter();
    bool json_lines = formatter && logging_json();
    auto h = std::make_shared<ProgressHandler>(json_lines ? "\n" : "\r");
    h->level = Level::INFO;
    h->formatter = formatter;  // plain messages when logging came from a configuration file
    lg.addHandler(h);
    g_handler = h;
  }
  // An explicitly set level is kept; otherwise WARNING keeps progress quiet by default.
  if (lg.level() == Level::NOTSET) lg.setLevel(Level::WARNING);
  lg.setPropagate(false);
  handler_ = g_handler;
  ++g_living;
  json = logging_formatter() != nullptr && logging_json();
  // JSON lines skip the logger, so its level is tested here, once per indicator. It must be
  // exactly INFO: any other level, even a more verbose one, leaves emit false.
  emit = lg.effectiveLevel() == Level::INFO;
}

ProgressIndicatorBase::~ProgressIndicatorBase() {
  handler_.reset();
  if (--g_living == 0 && g_handler) {
    try {
      progress_logger().removeHandler(g_handler);
    } catch (const Exception&) {
      // Logging was torn down meanwhile: nothing left to detach from.
    }
    g_handler->close();
    g_handler.reset();
  }
}

// The shared keys are appended after the caller's, so an event's own fields come first. The msgid
// key is present even when no id was given.
void ProgressIndicatorBase::output_json(Value::Map extra, bool finished) {
  if (!emit) return;
  extra.emplace_back(Value("operation"), Value(id));
  extra.emplace_back(Value("msgid"), msgid ? Value(*msgid) : Value());
  extra.emplace_back(Value("type"), Value(json_type()));
  extra.emplace_back(Value("finished"), Value(finished));
  extra.emplace_back(Value("time"), Value(wall_time()));
  std::cerr << json_line(Value(std::move(extra))) << "\n";
  std::cerr.flush();
}

void ProgressIndicatorBase::output_text(const std::string& text) { progress_logger().info(text); }

// Text mode blanks the progress line with spaces; JSON mode sends an event that holds only the
// shared keys, with finished set to true.
void ProgressIndicatorBase::finish() {
  if (json) output_json({}, true);
  else output_text(justify_to_terminal_size(""));
}

// ---- message ----

void ProgressIndicatorMessage::output(std::string_view m) {
  if (json) output_json({{Value("message"), Value(m)}});
  else output_text(justify_to_terminal_size(m));
}

// ---- percent ----

ProgressIndicatorPercent::ProgressIndicatorPercent(int64_t total_, double step_, double start, std::string msg_,
                                                   std::optional<std::string> msgid_)
    : ProgressIndicatorBase(std::move(msgid_)), total(total_), trigger_at(start), step(step_), msg(std::move(msg_)) {}

// Returns the percentage only when it reaches trigger_at. It is taken before the increase is
// added, so it covers the work done before this call. With total 200, start 0, step 5 and increase
// 4, the calls see 0, 2, 4 and 6 percent; the first and the fourth return a value.
std::optional<double> ProgressIndicatorPercent::progress(std::optional<int64_t> current, int64_t increase) {
  ZELK_CHECK(total > 0, "progress needs a positive total");
  if (current) counter = *current;
  double pct = static_cast<double>(counter) * 100.0 / static_cast<double>(total);
  counter += increase;
  if (pct >= trigger_at) {
    // Moves on by one step, not past pct: after a jump from 0 to 50 percent with step 5, the
    // following calls also return a value until the threshold catches up.
    trigger_at += step;
    return pct;
  }
  return std::nullopt;
}

void ProgressIndicatorPercent::show(std::optional<int64_t> current, int64_t increase,
                                    std::optional<std::vector<std::string>> info) {
  auto pct = progress(current, increase);
  if (!pct) return;
  if (info) {
    auto args = [&](bool empty_last) {
      std::vector<Value> a{Value(*pct)};
      for (size_t i = 0; i < info->size(); ++i)
        a.emplace_back(empty_last && i + 1 == info->size() ? std::string() : (*info)[i]);
      return a;
    };
    if (!json && !info->empty()) {
      if (auto w = get_terminal_width()) {
        // Formatting with the last item blank measures the rest of the line; what is left of the
        // width goes to that item. Width 80 and a rest of 30 leave 50. The item is shortened in
        // place, so the final formatting below uses the short form, while JSON keeps it whole.
        int64_t room = *w - static_cast<int64_t>(cp_length(percent_format(msg, args(true))));
        info->back() = ellipsis_truncate(info->back(), room);
      }
    }
    output(percent_format(msg, args(false)), false, info);
  } else {
    output(percent_format(msg, {Value(*pct)}), true);
  }
}

void ProgressIndicatorPercent::output(std::string_view message, bool justify,
                                      const std::optional<std::vector<std::string>>& info) {
  if (json) {
    Value info_v;
    if (info) {
      Value::List l;
      for (const auto& s : *info) l.emplace_back(s);
      info_v = Value(std::move(l));
    }
    // The counter already includes this call's increase, so it runs ahead of the percentage in the
    // message: in the example at progress, 6 percent comes with a current of 16.
    output_json({{Value("message"), Value(message)},
                 {Value("current"), Value(counter)},
                 {Value("total"), Value(total)},
                 {Value("info"), info_v}});
  } else {
    output_text(justify ? justify_to_terminal_size(message) : std::string(message));
  }
}

}  // namespace zelk
