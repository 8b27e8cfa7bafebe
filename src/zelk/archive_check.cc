#include "zelk/archive_check.h"

#include <algorithm>

#include "zelk/constants.h"

namespace zelk {

bool valid_msgpacked_dict(std::string_view d, const std::vector<std::string>& keys_serialized) {
  if (d.empty()) return false;
  auto b0 = static_cast<unsigned char>(d[0]);
  size_t offs;
  if ((b0 & 0xf0) == 0x80)
    offs = 1;
  else if (b0 == 0xde)
    offs = 3;
  else
    return false;  // map32 is never written for items
  if (d.size() <= offs) return false;
  auto k0 = static_cast<unsigned char>(d[offs]);
  if (!((k0 & 0xe0) == 0xa0 || k0 == 0xd9 || k0 == 0xda || k0 == 0xdb)) return false;
  std::string_view rest = d.substr(offs);
  for (const auto& k : keys_serialized)
    if (rest.substr(0, k.size()) == k) return true;
  return false;
}

UnpackOptions robust_unpack_options() {
  UnpackOptions o;
  o.stable_maps = true;
  o.max_buffer_size = limited_buffer_size();
  o.max_str_len = o.max_bin_len = o.max_ext_len = static_cast<uint32_t>(o.max_buffer_size);
  o.max_array_len = o.max_map_len = 4 * 1024 * 1024;
  o.max_depth = 32;
  return o;
}

RobustUnpacker::RobustUnpacker(Validator validator, const std::vector<std::string>& item_keys, UnpackOptions opts)
    : validator_(std::move(validator)), opts_(opts), unpacker_(std::make_unique<Unpacker>(opts)) {
  Packer p;
  for (const auto& k : item_keys) {
    keys_.push_back(p.pack(Value(k)));
    probe_len_ = std::max(probe_len_, keys_.back().size() + 3);
  }
}

void RobustUnpacker::resync() {
  buf_.clear();
  resync_ = true;
}

void RobustUnpacker::feed(std::string_view data) {
  if (!resync_) {
    unpacker_->feed(data);
    return;
  }
  buf_.append(data);
  // Bytes further back than a whole buffer could not start an item the decoder accepts.
  size_t cap = opts_.max_buffer_size ? opts_.max_buffer_size : MAX_BUFFER_SIZE_DEFAULT;
  if (buf_.size() > cap) buf_.erase(0, buf_.size() - cap);
}

std::optional<Value> RobustUnpacker::next() {
  if (!resync_) return unpacker_->next();
  // Positions before `retry` were rejected for good; one rejected only for lack of data
  // is searched again when more data arrives.
  size_t retry = std::string::npos;
  for (size_t pos = 0; pos < buf_.size(); ++pos) {
    std::string_view rest(buf_.data() + pos, buf_.size() - pos);
    if (!valid_msgpacked_dict(rest, keys_)) {
      if (rest.size() < probe_len_) retry = std::min(retry, pos);
      continue;
    }
    auto u = std::make_unique<Unpacker>(opts_);
    std::optional<Value> obj;
    size_t fed = 0;
    try {
      // Feed in growing steps so a short item does not copy the whole buffer.
      for (size_t step = 4096;; step *= 2) {
        size_t n = std::min(step, rest.size() - fed);
        u->feed(rest.substr(fed, n));
        fed += n;
        obj = u->next();
        if (obj || fed == rest.size()) break;
      }
      if (!obj) retry = std::min(retry, pos);
    } catch (const UnpackException&) {
      obj.reset();
    }
    if (obj && validator_(*obj)) {
      u->feed(rest.substr(fed));
      unpacker_ = std::move(u);
      resync_ = false;
      buf_.clear();
      return obj;
    }
  }
  buf_.erase(0, std::min(retry, buf_.size()));
  return std::nullopt;
}

}  // namespace zelk
