// The library's one error type: what a front end reads from any failure
// that reaches it.

#include "dadadev/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "dadadev/keystream_file.hpp"
#include "dadadev/safe_file.hpp"

namespace {

namespace fs = std::filesystem;
using dadadev::Error;
using dadadev::ErrorKind;

struct Thrown {
  const char* name;
  std::function<void()> raise;
  ErrorKind kind;
  fs::path path;
  const char* cause_starts;  // what the trace says raised it
};

class CurrentError : public ::testing::TestWithParam<Thrown> {};

TEST_P(CurrentError, GivesTheKindThePathAndWhatRaisedIt) {
  const Thrown& thrown = GetParam();
  try {
    thrown.raise();
    FAIL() << "nothing was thrown";
  } catch (...) {
    const Error error = dadadev::current_error();
    EXPECT_EQ(error.kind(), thrown.kind) << dadadev::kind_text(error.kind());
    EXPECT_EQ(error.path(), thrown.path);
    EXPECT_EQ(error.cause().rfind(thrown.cause_starts, 0), 0u) << error.cause();
    EXPECT_FALSE(std::string(error.what()).empty());
  }
}

std::system_error system_error(int code) { return {code, std::generic_category(), "reading"}; }

INSTANTIATE_TEST_SUITE_P(
    Failures, CurrentError,
    ::testing::Values(
        Thrown{"AccessRefused", [] { throw system_error(EACCES); }, ErrorKind::access_refused, {}, "std::system_error"},
        Thrown{"NotFound", [] { throw system_error(ENOENT); }, ErrorKind::not_found, {}, "std::system_error"},
        Thrown{"OtherSystemError", [] { throw system_error(EIO); }, ErrorKind::io, {}, "std::system_error (generic error"},
        Thrown{"FilesystemErrorKeepsItsPath",
               [] { throw fs::filesystem_error("listing", fs::path("/x/y"), std::make_error_code(std::errc::permission_denied)); },
               ErrorKind::access_refused, fs::path("/x/y"), "std::filesystem::filesystem_error"},
        Thrown{"KeystreamFileIsBadInput", [] { throw dadadev::KeystreamFileError("k is damaged.", "k"); },
               ErrorKind::bad_input, fs::path("k"), ""},
        Thrown{"RefusedTargetIsUnsafe", [] { throw dadadev::UnsafeTargetError("/r", "it is a symbolic link"); },
               ErrorKind::unsafe_target, fs::path("/r"), ""},
        Thrown{"OutOfMemory", [] { throw std::bad_alloc(); }, ErrorKind::internal, {}, "std::bad_alloc"},
        Thrown{"AnyOtherException", [] { throw std::logic_error("bug"); }, ErrorKind::internal, {}, "exception of type"},
        Thrown{"NotAnException", [] { throw 42; }, ErrorKind::internal, {}, "exception of unknown type"}),
    [](const ::testing::TestParamInfo<Thrown>& info) { return info.param.name; });

}  // namespace
