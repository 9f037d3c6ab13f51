#include "dadadev/error.hpp"

#include <exception>
#include <new>
#include <system_error>
#include <typeinfo>
#include <utility>

namespace dadadev {

namespace fs = std::filesystem;

std::string_view kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::access_refused: return "access refused";
    case ErrorKind::not_found: return "not found";
    case ErrorKind::unsafe_target: return "unsafe target";
    case ErrorKind::bad_input: return "bad input";
    case ErrorKind::io: return "input/output error";
    case ErrorKind::internal: return "internal error";
  }
  return "internal error";
}

Error::Error(ErrorKind kind, const std::string& text, fs::path path, std::string cause)
    : std::runtime_error(text), kind_(kind), path_(std::move(path)), cause_(std::move(cause)) {}

ErrorKind error_kind(const std::error_code& code) noexcept {
  if (code == std::errc::permission_denied || code == std::errc::operation_not_permitted)
    return ErrorKind::access_refused;
  if (code == std::errc::no_such_file_or_directory) return ErrorKind::not_found;
  return ErrorKind::io;
}

Error current_error() {
  try {
    throw;
  } catch (const Error& error) {
    return error;
  } catch (const fs::filesystem_error& error) {
    return {error_kind(error.code()), error.what(), error.path1(),
            "std::filesystem::filesystem_error (" + std::string(error.code().category().name()) + " error " +
                std::to_string(error.code().value()) + ")"};
  } catch (const std::system_error& error) {
    return {error_kind(error.code()), error.what(), {},
            "std::system_error (" + std::string(error.code().category().name()) + " error " +
                std::to_string(error.code().value()) + ")"};
  } catch (const std::bad_alloc& error) {
    return {ErrorKind::internal, error.what(), {}, "std::bad_alloc"};
  } catch (const std::exception& error) {
    return {ErrorKind::internal, error.what(), {}, std::string("exception of type ") + typeid(error).name()};
  } catch (...) {
    return {ErrorKind::internal, "unknown failure", {}, "exception of unknown type"};
  }
}

}  // namespace dadadev
