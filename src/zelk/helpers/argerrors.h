// The two ways an option value parser fails: `ArgumentTypeError` carries a message for
// the user, shown as it is; `ValueError` is a plain value failure, which the command-line
// parser reports with its generic invalid-value message naming the option and the value.
#pragma once

#include "zelk/helpers/errors.h"

namespace zelk {

ZELK_ERROR_KIND(ArgumentTypeError, Error, "ArgumentTypeError", "{}", false);
ZELK_ERROR_KIND(ValueError, Error, "ValueError", "{}", false);

}  // namespace zelk
