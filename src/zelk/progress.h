// Progress indicators of long operations: free-text messages and throttled percentages,
// as carriage-return lines through the "zelk.output.progress" logger or as JSON progress
// records on standard error. Owns the progress logger's shared output handler.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/helpers/value.h"

namespace zelk {

class Handler;

// The terminal width: COLUMNS when it holds a positive number, else the width of the
// terminal on standard output; no value when neither gives one.
std::optional<int> get_terminal_width();
// Pads the text with blanks on the right to the terminal width when that is known.
std::string justify_to_terminal_size(std::string_view message);

class ProgressIndicatorBase {
 public:
  static constexpr std::string_view LOGGER = "zelk.output.progress";
  // Takes the next operation number; attaches the shared handler to the progress logger
  // when that has none. Needs logging to be set up.
  explicit ProgressIndicatorBase(std::optional<std::string> msgid);
  virtual ~ProgressIndicatorBase();
  ProgressIndicatorBase(const ProgressIndicatorBase&) = delete;
  ProgressIndicatorBase& operator=(const ProgressIndicatorBase&) = delete;

  // JSON: the final record; text: clears the line.
  void finish();

  int64_t id;
  std::optional<std::string> msgid;
  bool json;  // records instead of text lines
  bool emit;  // the progress logger was at exactly INFO when constructed

 protected:
  virtual std::string_view json_type() const = 0;
  // One record: `extra` members first, then operation, msgid, type, finished, time.
  void output_json(Value::Map extra, bool finished = false);
  // A text update at INFO on the progress logger.
  void output_text(const std::string& text);

 private:
  std::shared_ptr<Handler> handler_;
};

class ProgressIndicatorMessage : public ProgressIndicatorBase {
 public:
  explicit ProgressIndicatorMessage(std::optional<std::string> msgid = std::nullopt)
      : ProgressIndicatorBase(std::move(msgid)) {}
  void output(std::string_view msg);

 protected:
  std::string_view json_type() const override { return "progress_message"; }
};

class ProgressIndicatorPercent : public ProgressIndicatorBase {
 public:
  // msg: a %-template with a float placeholder for the percentage first, then one %s per
  // info text.
  explicit ProgressIndicatorPercent(int64_t total = 0, double step = 5, double start = 0,
                                    std::string msg = "%3.0f%%", std::optional<std::string> msgid = std::nullopt);
  // Advances (counter = current when given, then += increase) and gives the percentage
  // when an update is due. InternalError unless total > 0.
  std::optional<double> progress(std::optional<int64_t> current = std::nullopt, int64_t increase = 1);
  // Advances and outputs the update when one is due; the last info text is fitted to the
  // terminal in text mode.
  void show(std::optional<int64_t> current = std::nullopt, int64_t increase = 1,
            std::optional<std::vector<std::string>> info = std::nullopt);
  void output(std::string_view message, bool justify = true,
              const std::optional<std::vector<std::string>>& info = std::nullopt);

  int64_t counter = 0;
  int64_t total;
  double trigger_at;
  double step;
  std::string msg;

 protected:
  std::string_view json_type() const override { return "progress_percent"; }
};

}  // namespace zelk
