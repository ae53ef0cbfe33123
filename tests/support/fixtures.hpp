// Small fixtures shared by the tests: a scoped environment variable and a
// temporary directory removed on exit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::testing {

// Sets (or, with nothing, removes) an environment variable and restores the
// previous raw value when it leaves scope.
class ScopedEnv {
  public:
    ScopedEnv(std::string_view name, std::optional<std::string_view> value);
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

// A fresh, empty directory under the system's temporary directory, removed
// with everything in it when it leaves scope.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Writes `bytes` to `path`, creating or truncating it; fails the test on error.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// Whole content of `path` as bytes; fails the test on error.
std::string read_bytes(const std::filesystem::path& path);

}  // namespace vesk::testing
