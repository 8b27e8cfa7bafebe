/*
 * Logs through a private handler into a string stream and compares the whole text, with
 * propagation off so the records stay out of the handlers set up above it.
 */
#include "zelk/helpers/logmulti.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk {
namespace {

TEST(LogMulti, EachLineIsOneRecordInOrder) {
  reset_logging_for_tests();
  std::ostringstream setup_out, out;
  LoggingOptions o;
  o.stream = &setup_out;
  o.env_var = std::nullopt;
  o.level = "debug";
  setup_logging(o);
  auto lg = create_logger("zelk.test.multi");
  auto h = std::make_shared<StreamHandler>(&out);
  lg.setPropagate(false);
  lg.addHandler(h);
  // The "%" would be read as a directive if it were the template.
  log_multi({"first\nsecond\r\nthird", "100% done"}, Level::WARNING, &lg);
  log_multi({"quiet"}, Level::DEBUG, &lg);
  EXPECT_EQ(out.str(), "first\nsecond\nthird\n100% done\nquiet\n");
  lg.removeHandler(h);
  reset_logging_for_tests();
}

}  // namespace
}  // namespace zelk
