// The `debug` command group: the system report, dumps of archives, the manifest, repository
// objects and the store's hints, a byte search through all objects, raw get/put/delete and
// reference counts of single objects, and the conversion of execution profiles.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk/archiver/common.h"
#include "zelk/archiver/parser.h"

namespace zelk {

// The bytes of a search term "hex:..." or "str:..."; none for any other or an empty form.
std::optional<std::string> parse_search_term(std::string_view term);
// The 32-byte id of exactly 64 hexadecimal digits; none for anything else.
std::optional<std::string> parse_object_id(std::string_view text);

// Finds `term` in a run of objects' plaintexts in scan order and writes the finding lines
// (inside an object, and across the boundary to the previous one) to `out`.
class ObjectSearch {
 public:
  explicit ObjectSearch(std::string term) : term_(std::move(term)) {}
  // The object of running number `i` (from 0) with id `id`; returns the finding lines.
  std::string feed(size_t i, const std::string& id, const std::string& data);

 private:
  std::string term_;
  std::string prev_id_, prev_tail_;
};

void build_parser_debug(ParserBuildContext& ctx);

}  // namespace zelk
