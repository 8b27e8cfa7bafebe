// The `tam_required` marker: an empty file in a repository's security directory whose
// presence makes an authenticated manifest obligatory for that repository.
#pragma once

#include <string>

#include "zelk/crypto/key.h"

namespace zelk {

// Path of the marker of the repository with this 32-byte id.
std::string tam_required_file(std::string_view repository_id);
// True when the marker is a regular file.
bool tam_required(std::string_view repository_id);

}  // namespace zelk
