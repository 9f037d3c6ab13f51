#include "dadadev/derive.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "dadadev/path_text.hpp"
#include "derive_internal.hpp"
#include "input_file.hpp"
#include "log_forwarder.hpp"
#include "os_error.hpp"
#include "pair_prover.hpp"
#include "text.hpp"

namespace dadadev {

namespace detail {

namespace {

void log_length_mismatch(const LogForwarder& log_msg, std::string_view encrypted_label) {
  log_msg(concat("Encrypted data length does not match known cleartext length for ", encrypted_label,
                 ". Skipping..."));
}

std::string bytes_text(std::size_t count) {
  return concat(std::to_string(count), count == 1 ? " byte" : " bytes");
}

// The verdict on a pair whose chunks have all gone through `prover`. A
// chunk the pair holds fewer than kShortestProof bytes of is not proved: a
// pair of such a chunk alone is inconclusive; the short last chunk of a
// longer pair is left out. `accept_unproved` keeps such a block instead and
// sets `last_unproved`.
std::optional<Keystream> conclude(PairProver& prover, std::string_view cleartext_label,
                                  std::string_view encrypted_label, const LogForwarder& log_msg,
                                  bool accept_unproved, bool& last_unproved) {
  last_unproved = false;
  if (prover.identical()) {
    log_msg(concat(encrypted_label, " is byte-identical to ", cleartext_label,
                   " -- it was never actually encrypted, so no keystream can be derived from this pair."));
    return std::nullopt;
  }
  log_msg(concat("Verifying keystream: decrypting ", encrypted_label, " and comparing against ", cleartext_label,
                 "..."));
  if (prover.trial_error()) {
    log_msg(concat("Verification FAILED: error while decrypting ", encrypted_label, " to verify the keystream: ",
                   *prover.trial_error()));
    return std::nullopt;
  }
  if (!prover.digests_match()) {
    log_msg(concat("Verification FAILED: decrypting ", encrypted_label, " with the derived keystream does NOT reproduce ",
                   cleartext_label, " (SHA1 mismatch) -- discarding this keystream."));
    return std::nullopt;
  }
  const std::size_t proved = prover.proved_blocks();
  const std::size_t length = prover.last_length();
  const std::string floor = std::to_string(kShortestProof);
  if (proved == 0) {
    log_msg(length <= KEYSTREAM_PERIOD
                ? concat("Verification INCONCLUSIVE: ", encrypted_label, " holds ", bytes_text(length),
                         ", no byte beyond the keystream's first cycle (", std::to_string(KEYSTREAM_PERIOD),
                         " bytes), so decrypting it with the derived keystream reproduces any cleartext; the "
                         "keystream is not proved.")
                : concat("Verification INCONCLUSIVE: ", encrypted_label, " holds ", bytes_text(length),
                         ", fewer than two cycles of the keystream (", floor,
                         " bytes), so some of its bytes are never checked; the keystream is not proved."));
    if (!accept_unproved) return std::nullopt;
    log_msg("Using the unproved keystream as asked: chunk 0 is marked as not proved.");
    last_unproved = true;
    return prover.take_keystream();
  }
  log_msg(concat("Verification PASSED: decrypting ", encrypted_label, " with the derived keystream reproduces ",
                 cleartext_label, " exactly (SHA1 match)."));
  Keystream keystream = prover.take_keystream();
  if (proved < keystream.size()) {
    const std::string note = concat("Note: ", encrypted_label, " holds ", bytes_text(length), " of chunk ",
                                    std::to_string(proved), ", fewer than two cycles of the keystream (", floor,
                                    " bytes): the block of chunk ", std::to_string(proved), " is not proved");
    if (accept_unproved) {
      log_msg(concat(note, "; it is kept as asked, marked as not proved."));
      last_unproved = true;
    } else {
      log_msg(concat(note, " and is left out."));
      keystream.resize(proved);
    }
  }
  return keystream;
}

// The suffix Krel appended: what the encrypted name has beyond the cleartext name.
std::string suffix_from_names(const std::filesystem::path& cleartext_path, const std::filesystem::path& encrypted_path,
                              const LogForwarder& log_msg) {
  const auto cleartext_name = cleartext_path.filename().native();
  const auto encrypted_name = encrypted_path.filename().native();
  if (encrypted_name.size() > cleartext_name.size() &&
      encrypted_name.compare(0, cleartext_name.size(), cleartext_name) == 0)
    return path_to_utf8(std::filesystem::path(encrypted_name.substr(cleartext_name.size())));

  const std::string clear_text = path_to_log(cleartext_path.filename());
  const std::string encrypted_text = path_to_log(encrypted_path.filename());
  const std::string_view how = encrypted_name == cleartext_name ? " has the same name as " : " doesn't start with ";
  log_msg(concat("Note: ", encrypted_text, how, clear_text,
                 ", so the suffix used to find other encrypted files couldn't be determined from the filenames -- "
                 "defaulting to '",
                 DEFAULT_SUFFIX, "'."));
  return std::string(DEFAULT_SUFFIX);
}

}  // namespace

std::optional<Keystream> _derive_keystream(ByteView cleartext_data, ByteView encrypted_data,
                                           std::string_view cleartext_label, std::string_view encrypted_label,
                                           const LogForwarder& log_msg) {
  if (cleartext_data.size() != encrypted_data.size()) {
    log_length_mismatch(log_msg, encrypted_label);
    return std::nullopt;
  }
  PairProver prover;
  for (std::size_t position = 0; position < cleartext_data.size(); position += CHUNK_SIZE) {
    const std::size_t length = std::min(CHUNK_SIZE, cleartext_data.size() - position);
    prover.add_chunk(cleartext_data.subspan(position, length), encrypted_data.subspan(position, length));
  }
  bool last_unproved = false;
  return conclude(prover, cleartext_label, encrypted_label, log_msg, false, last_unproved);
}

}  // namespace detail

namespace {

KnownKeystream known_keystream(Keystream blocks, const std::string& suffix, bool last_block_unproved,
                               const BlockOrigin& origin) {
  KeystreamOrigins origins(blocks.size(), origin);
  if (last_block_unproved && !origins.empty())
    origins.back() = {BlockSource::inferred,
                      detail::concat(UNPROVED_PAIR_EVIDENCE, "too short a part of the pair ", origin.evidence)};
  return KnownKeystream(std::move(blocks), std::move(origins), suffix);
}

}  // namespace

KnownKeystream KeystreamResult::known(const BlockOrigin& origin) const& {
  if (!found()) return {};
  return known_keystream(*keystream, *suffix, last_block_unproved, origin);
}

KnownKeystream KeystreamResult::known(const BlockOrigin& origin) && {
  if (!found()) return {};
  return known_keystream(std::move(*keystream), *suffix, last_block_unproved, origin);
}

KeystreamResult derive_keystream_from_files(const std::filesystem::path& cleartext_path,
                                            const std::filesystem::path& encrypted_path,
                                            const LogCallback& log_callback, bool accept_unproved) {
  return detail::derive_from_files(cleartext_path, encrypted_path, log_callback, true, accept_unproved);
}

KeystreamResult detail::derive_from_files(const std::filesystem::path& cleartext_path,
                                          const std::filesystem::path& encrypted_path,
                                          const LogCallback& log_callback, bool whole_blocks,
                                          bool accept_unproved) {
  using detail::concat;
  const detail::LogForwarder log_msg(log_callback);
  const std::string cleartext_label = path_to_log(cleartext_path);
  const std::string encrypted_label = path_to_log(encrypted_path);

  const auto read_failed = [&](bool cleartext, const std::system_error& error) {
    log_msg(concat(cleartext ? "Could not read cleartext file " : "Could not read encrypted file ",
                   cleartext ? cleartext_label : encrypted_label, ": ", detail::error_text(error.code())));
    return KeystreamResult{};
  };

  std::optional<detail::InputFile> cleartext, encrypted;
  try {
    cleartext.emplace(cleartext_path, detail::InputFile::Kind::regular_only);
  } catch (const std::system_error& error) {
    return read_failed(true, error);
  }
  try {
    encrypted.emplace(encrypted_path, detail::InputFile::Kind::regular_only);
  } catch (const std::system_error& error) {
    return read_failed(false, error);
  }

  // Two regular files of different sizes need not be read at all.
  std::optional<std::uint64_t> plain_size, cipher_size;
  try {
    if (cleartext->is_regular()) plain_size = cleartext->size();
  } catch (const std::system_error& error) {
    return read_failed(true, error);
  }
  try {
    if (encrypted->is_regular()) cipher_size = encrypted->size();
  } catch (const std::system_error& error) {
    return read_failed(false, error);
  }
  if (plain_size && cipher_size && *plain_size != *cipher_size) {
    detail::log_length_mismatch(log_msg, encrypted_label);
    return {};
  }

  // Both files are read in step, one chunk at a time; only the keystream
  // grows with the pair.
  detail::PairProver prover(whole_blocks);
  Bytes plain(CHUNK_SIZE), cipher(CHUNK_SIZE);
  for (;;) {
    std::size_t plain_length = 0, cipher_length = 0;
    try {
      plain_length = cleartext->read(plain);
    } catch (const std::system_error& error) {
      return read_failed(true, error);
    }
    try {
      cipher_length = encrypted->read(cipher);
    } catch (const std::system_error& error) {
      return read_failed(false, error);
    }
    if (plain_length != cipher_length) {
      detail::log_length_mismatch(log_msg, encrypted_label);
      return {};
    }
    if (plain_length == 0) break;
    prover.add_chunk(ByteView(plain).first(plain_length), ByteView(cipher).first(cipher_length));
  }

  bool last_unproved = false;
  std::optional<Keystream> keystream =
      detail::conclude(prover, cleartext_label, encrypted_label, log_msg, accept_unproved, last_unproved);
  if (!keystream) return {};
  std::string suffix = detail::suffix_from_names(cleartext_path, encrypted_path, log_msg);
  return KeystreamResult{std::move(keystream), std::move(suffix), last_unproved};
}

}  // namespace dadadev
