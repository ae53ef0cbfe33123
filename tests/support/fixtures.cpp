#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace vesk::testing {

ScopedEnv::ScopedEnv(std::string_view name, std::optional<std::string_view> value) : name_(name) {
    // The C library's copy of the environment is the process's own on POSIX
    // (raw bytes kept) but a start-up snapshot on Windows, where the platform
    // reads the live one.
    if (platform::is_windows()) {
        previous_ = platform::env_var(name_);
    } else if (const char* raw = std::getenv(name_.c_str())) {
        previous_ = raw;
    }
    const bool set = value ? platform::set_env_var(name_, *value) : platform::unset_env_var(name_);
    // A Windows environment is UTF-16 and cannot hold bytes that are not UTF-8:
    // such a value is refused and the variable stays absent, which is what the
    // tests that set one expect to read back.
    const bool unrepresentable = platform::is_windows() && value && !is_valid_utf8(*value);
    EXPECT_TRUE(set || unrepresentable) << "cannot change environment variable " << name_;
}

ScopedEnv::~ScopedEnv() {
    const bool restored =
        previous_ ? platform::set_env_var(name_, *previous_) : platform::unset_env_var(name_);
    EXPECT_TRUE(restored) << "cannot restore environment variable " << name_;
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::ostringstream name;
    name << "vesk-test-" << stamp << '-' << counter++;
    path_ = std::filesystem::temp_directory_path() / name.str();
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Restore write access first so that read-only fixtures can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    ASSERT_TRUE(out) << "cannot write " << path;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out) << "cannot write " << path;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vesk::testing
