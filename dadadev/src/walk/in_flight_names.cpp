#include "in_flight_names.hpp"

#include <algorithm>

#include "dadadev/ascii.hpp"
#include "directory_listing.hpp"

namespace dadadev::detail {

namespace fs = std::filesystem;

namespace {

void fold_key(NativeString& key, std::size_t from) {
#ifdef _WIN32
  if (from < key.size()) key.replace(from, NativeString::npos, name_key(key.substr(from)));
#endif
  lower_ascii_in_place(key, from);
#ifdef _WIN32
  // Windows drops a trailing dot or blank.
  while (!key.empty() && (key.back() == L'.' || key.back() == L' ')) key.pop_back();
#endif
}

NativeString collision_key(const fs::path& path) {
  NativeString key = path.lexically_normal().native();
  fold_key(key, 0);
  return key;
}

std::size_t key_hash(const NativeString& key) { return std::hash<NativeString>{}(key); }

}  // namespace

void InFlightNames::enter(const fs::path& outputs_folder) {
  // The key of any plain name in the folder starts with this: the key of a
  // stand-in name, less that name.
  prefix_ = collision_key(outputs_folder / "x");
  prefix_.pop_back();
}

InFlightNames::Keys InFlightNames::keys(const OutputFileNames& outputs, const NativeString& suffix, bool& alone) {
  Keys keys{};
  std::size_t k = 0;
  for (const NativeString* output : {&outputs.decrypted, &outputs.partial, &outputs.copy}) {
    alone = alone || may_stand_for_another(*output, suffix);
    key_.assign(prefix_);
    key_ += *output;
    fold_key(key_, prefix_.size());
    keys[k++] = key_hash(key_);
  }
  return keys;
}

bool InFlightNames::meets(const Keys& keys) const {
  return std::any_of(keys.begin(), keys.end(), [this](std::size_t key) { return count_.contains(key); });
}

bool InFlightNames::holds(const fs::path& path) const { return count_.contains(key_hash(collision_key(path))); }

void InFlightNames::add(const Keys& keys) {
  for (const std::size_t key : keys) ++count_[key];
}

void InFlightNames::forget(const Keys& keys) {
  for (const std::size_t key : keys) {
    const auto it = count_.find(key);
    if (it != count_.end() && --it->second == 0) count_.erase(it);
  }
}

bool InFlightNames::may_stand_for_another(const NativeString& name, const NativeString& suffix) {
  if (ends_with_suffix(name, suffix)) return true;
#ifdef _WIN32
  if (name.find(L'~') != NativeString::npos) return true;
#endif
  return false;
}

}  // namespace dadadev::detail
