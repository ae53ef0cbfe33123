#include "support/fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

namespace {

// A file opened close-on-exec where the system has it ("e"), so that a
// program another thread of the test starts meanwhile does not inherit it
// and hold it open for its whole life.
struct FileCloser {
    void operator()(std::FILE* file) const { (void)std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

File open_file(const std::filesystem::path& path, const char* mode) {
    std::string flags = mode;
    if (!platform::is_windows()) flags += 'e';
    return File(std::fopen(path.string().c_str(), flags.c_str()));
}

}  // namespace

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    auto out = open_file(path, "wb");
    ASSERT_TRUE(out) << "cannot write " << path;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
    const bool closed = std::fclose(out.release()) == 0;
    ASSERT_TRUE(written && closed) << "cannot write " << path;
}

std::string read_bytes(const std::filesystem::path& path) {
    auto in = open_file(path, "rb");
    EXPECT_TRUE(in) << "cannot read " << path;
    std::string bytes;
    if (!in) return bytes;
    char buffer[65536];
    for (;;) {
        const auto n = std::fread(buffer, 1, sizeof buffer, in.get());
        bytes.append(buffer, n);
        if (n < sizeof buffer) break;
    }
    EXPECT_FALSE(std::ferror(in.get())) << "cannot read " << path;
    return bytes;
}

}  // namespace vesk::testing
