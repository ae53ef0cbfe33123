/*
 * Exercises the platform layer against the real operating system: environment, files, paths, time,
 * processes, locks and signals. The file tests work in a temporary directory, act through a
 * platform call and mostly look at the result through the standard library or the fixtures, so
 * that the call is not its own witness. Whatever would change the whole process, such as a
 * system-call filter, a signal's disposition or a resource limit, happens in a child, whose exit
 * status carries the verdict back. Where the system lacks a feature, the case is skipped or left
 * out of the build instead of failing.
 */
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#endif
#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/process.hpp"

namespace vesk {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
namespace fs = std::filesystem;

constexpr std::string_view VAR = "VESK_PLATFORM_TEST_VAR";

// Unset and empty are different answers: the first gives nullopt, the second a string of no
// characters. A change that folds them together fails here.
TEST(PlatformEnv, AbsentEmptyAndValidValues) {
    {
        ScopedEnv unset(VAR, std::nullopt);
        EXPECT_EQ(platform::env_var(VAR), std::nullopt);
    }
    {
        ScopedEnv empty(VAR, "");
        EXPECT_EQ(platform::env_var(VAR), std::optional<std::string>(""));
    }
    {
        // A two-byte and a three-byte sequence, C3 A9 and E2 82 AC, which must come back byte for
        // byte.
        ScopedEnv text(VAR, "caf\xc3\xa9 \xe2\x82\xac");
        EXPECT_EQ(platform::env_var(VAR), std::optional<std::string>("caf\xc3\xa9 \xe2\x82\xac"));
    }
}

TEST(PlatformEnv, ValueThatIsNotUtf8CountsAsAbsent) {
    // Four ways to be wrong: FF occurs nowhere in UTF-8, C3 at the end starts a sequence that is
    // cut off, ED A0 80 encodes the surrogate D800, and C0 AF is an overlong form of the slash.
    for (const char* bytes : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf"}) {
        ScopedEnv bad(VAR, bytes);
        EXPECT_EQ(platform::env_var(VAR), std::nullopt) << bytes;
    }
}

TEST(PlatformMetadata, ReportsKindSizeAndBirthTime) {
    TempDir dir;
    // Two seconds of slack on either side, since a file system may stamp times more coarsely than
    // the system clock reads.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    testing::write_bytes(dir / "f", "12345");
    const auto file = platform::metadata(dir / "f");
    ASSERT_TRUE(file.has_value());
    EXPECT_FALSE(file->is_directory);
    EXPECT_EQ(file->size, 5u);
    // The birth time is optional because not every file system records one, so its bounds are
    // checked only when it is there.
    if (file->birth_time) {
        EXPECT_GE(*file->birth_time, before);
        EXPECT_LE(*file->birth_time, std::chrono::system_clock::now() + std::chrono::seconds(2));
    }
    const auto folder = platform::metadata(dir.path());
    ASSERT_TRUE(folder.has_value());
    EXPECT_TRUE(folder->is_directory);
}

// The two writers that rewrite a plain file in place.
using InPlaceWrite = std::expected<void, std::error_code> (*)(const fs::path&, std::string_view);
// The tests that loop over this table hold both writers to the same rules; the name goes into the
// trace to tell which one failed.
const std::pair<const char*, InPlaceWrite> kInPlaceWrites[] = {
    {"write_file", &platform::write_file},
    {"write_file_no_follow", &platform::write_file_no_follow},
};

// The birth time stays the same only when the existing file is truncated and written again.
// Writing a new file and renaming it over the old one would bring a new birth time.
TEST(PlatformMetadata, BirthTimeSurvivesRewriteInPlace) {
    for (const auto& [name, write] : kInPlaceWrites) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_TRUE(write(dir / "s", "").has_value());
        const auto first = platform::metadata(dir / "s");
        ASSERT_TRUE(first.has_value());
        if (!first->birth_time) GTEST_SKIP() << "this file system reports no birth time";
        ASSERT_TRUE(write(dir / "s", "new content").has_value());
        const auto second = platform::metadata(dir / "s");
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->birth_time, first->birth_time);
        // "new content" has 11 bytes, which shows that the second write did arrive and that the
        // metadata is fresh.
        EXPECT_EQ(second->size, 11u);
    }
}

TEST(PlatformMetadata, MissingPathAndDanglingLinkFail) {
    TempDir dir;
    EXPECT_FALSE(platform::metadata(dir / "missing").has_value());
    std::error_code ec;
    // The overload that reports through `ec` is used because a system may refuse to make links, as
    // Windows does without the privilege; that is a skip, not a failure.
    fs::create_symlink(dir / "missing", dir / "link", ec);
    if (ec) GTEST_SKIP() << "no symbolic links here: " << ec.message();
    // metadata looks through a link, so a link to nothing counts as a missing path, and the link
    // to a directory further down reports a directory.
    EXPECT_FALSE(platform::metadata(dir / "link").has_value());
    fs::create_directory(dir / "target");
    fs::create_directory_symlink(dir / "target", dir / "dirlink");
    const auto followed = platform::metadata(dir / "dirlink");
    ASSERT_TRUE(followed.has_value());
    EXPECT_TRUE(followed->is_directory);
}

TEST(PlatformFiles, ReadTextRefusesInvalidUtf8AndDirectories) {
    TempDir dir;
    testing::write_bytes(dir / "good", "h\xc3\xa9llo\n");
    // E9 is an accented letter in Latin-1, but in UTF-8 it opens a three-byte sequence, which the
    // letter after it cannot continue.
    testing::write_bytes(dir / "bad", "h\xe9llo");
    EXPECT_EQ(platform::read_text_file(dir / "good"), std::string("h\xc3\xa9llo\n"));
    const auto bad = platform::read_text_file(dir / "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), std::make_error_code(std::errc::illegal_byte_sequence));
    // The three failures stay distinguishable for a caller: wrong bytes, not a regular file, and
    // not found.
    EXPECT_EQ(platform::read_text_file(dir.path()).error(), platform::ReadRefusal::NotRegularFile);
    EXPECT_TRUE(platform::is_not_found(platform::read_text_file(dir / "missing").error()));
}

// A file of `size` bytes that takes no room on disk: all zero bytes, which
// are valid UTF-8, so only the size decides.
void make_sparse(const fs::path& path, std::uintmax_t size) {
    // resize_file needs a file that exists, so an empty one is made first and then extended.
    testing::write_bytes(path, "");
    fs::resize_file(path, size);
}

TEST(PlatformFiles, ReadTextTakesAFileUpToTheCapAndRefusesOneByteMore) {
    TempDir dir;
    // The cap itself is still allowed. The pair of sizes pins the boundary from both sides, so a
    // comparison off by one in either direction fails one half.
    make_sparse(dir / "at-cap", platform::MAX_TEXT_FILE_BYTES);
    make_sparse(dir / "over-cap", platform::MAX_TEXT_FILE_BYTES + 1);
    const auto at_cap = platform::read_text_file(dir / "at-cap");
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message();
    EXPECT_EQ(at_cap->size(), platform::MAX_TEXT_FILE_BYTES);
    const auto over = platform::read_text_file(dir / "over-cap");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), platform::ReadRefusal::TooLarge);
    // The message tells the user the limit in words. This text is not derived from
    // MAX_TEXT_FILE_BYTES, so a new cap has to be changed here as well.
    EXPECT_NE(over.error().message().find("16 MiB"), std::string::npos) << over.error().message();
}

#ifndef _WIN32
// Files that a read could wait on for ever or never finish: each is refused at
// once, without blocking and without reading it.
TEST(PlatformFiles, ReadTextRefusesPipesAndDevicesAtOnce) {
    TempDir dir;
    // A plain open for reading waits on a FIFO until a writer comes, and here none ever does.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink("/dev/zero", dir / "zero-link");
    // /dev/zero never ends, while /dev/null ends at once and would read as an empty text. Refusing
    // both shows that the kind of file decides, not its content.
    const std::pair<const char*, fs::path> cases[] = {
        {"a FIFO without a writer", dir / "fifo"},
        {"a link to /dev/zero", dir / "zero-link"},
        {"/dev/null", "/dev/null"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        const auto start = std::chrono::steady_clock::now();
        const auto read = platform::read_text_file(path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error(), platform::ReadRefusal::NotRegularFile) << read.error().message();
    }
}

// Private one-page mappings of one file, each kept apart from its neighbours
// (all at offset 0, so the system cannot merge them), unmapped on exit.
class FileMappings {
  public:
    // Failures do not throw: if the open fails there are no mappings, and if one mmap fails the
    // earlier ones are kept. The caller must therefore compare size() with the count it asked for.
    // The descriptor can be closed at the end because a mapping keeps the file by itself.
    FileMappings(const fs::path& file, int count) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        for (int i = 0; i < count; ++i) {
            void* at = ::mmap(nullptr, page, PROT_READ, MAP_PRIVATE, fd, 0);
            if (at == MAP_FAILED) break;
            maps_.push_back(at);
        }
        ::close(fd);
        // When the open failed this stays 0, which does no harm, since the destructor then has
        // nothing to unmap.
        page_ = page;
    }
    // A copy would unmap the same addresses a second time, when something else may already be
    // mapped there.
    FileMappings(const FileMappings&) = delete;
    FileMappings& operator=(const FileMappings&) = delete;
    ~FileMappings() {
        for (void* at : maps_) ::munmap(at, page_);
    }
    [[nodiscard]] std::size_t size() const { return maps_.size(); }

  private:
    std::vector<void*> maps_;
    std::size_t page_ = 0;
};

// A regular file whose size says 0 while its content runs past the cap: the
// system's list of this process's mappings, each line naming a file with a
// path of some 3,900 bytes. The cap holds for what is read, not only for the
// size the file gave when opened.
TEST(PlatformFiles, ReadTextRefusesAFileThatGrowsPastTheCapWhileRead) {
    const fs::path maps = "/proc/self/maps";
    if (!fs::exists(maps)) GTEST_SKIP() << "no /proc file system here";
    TempDir dir;
    fs::path deep = dir.path();
    while (deep.native().size() < 3800) deep /= std::string(200, 'd');
    // Each step adds 201 bytes, a slash and 200 letters, so the path ends between 3,800 and 4,000
    // bytes. With the file name it stays under the 4,096 that Linux allows for a path, and each
    // part under the usual 255.
    fs::create_directories(deep);
    const fs::path file = deep / "mapped";
    testing::write_bytes(file, std::string(4096, 'm'));
    // The 100 stands for the rest of a line: addresses, permissions, offset and the file's own
    // name. For a directory path of 3,900 bytes a line counts as 4,000, so a cap of 16 MiB,
    // 16,777,216 bytes, needs 4,194 lines; the 200 more carry the list past it.
    const auto line = deep.native().size() + 100;
    const auto needed = static_cast<int>(platform::MAX_TEXT_FILE_BYTES / line + 200);
    const FileMappings mappings(file, needed);
    // The system limits how many mappings a process may have. With fewer than needed the list
    // might stay under the cap and the test would prove nothing.
    ASSERT_EQ(mappings.size(), static_cast<std::size_t>(needed)) << std::strerror(errno);
    // Makes sure that the size given at opening cannot be what gets the file refused.
    ASSERT_EQ(platform::metadata(maps).value().size, 0u);

    const auto read = platform::read_text_file(maps);
    ASSERT_FALSE(read.has_value()) << "read " << read->size() << " bytes";
    EXPECT_EQ(read.error(), platform::ReadRefusal::TooLarge) << read.error().message();
}
#endif

TEST(PlatformFiles, WriteCreatesAndTruncates) {
    for (const auto& [name, write] : kInPlaceWrites) {
        SCOPED_TRACE(name);
        TempDir dir;
        ASSERT_TRUE(write(dir / "f", "long content").has_value());
        // Without truncation the 2 bytes would only cover the start of the 12 and leave "abng
        // content".
        ASSERT_TRUE(write(dir / "f", "ab").has_value());
        EXPECT_EQ(testing::read_bytes(dir / "f"), "ab");
        // An empty text is a real write too: it must empty the file, not be taken as nothing to
        // do.
        ASSERT_TRUE(write(dir / "f", "").has_value());
        EXPECT_EQ(fs::file_size(dir / "f"), 0u);
        // The writers create the file but not its parent directories.
        EXPECT_FALSE(write(dir / "no-such-dir" / "f", "x").has_value());
        fs::create_directory(dir / "d");
        EXPECT_FALSE(write(dir / "d", "x").has_value());
        EXPECT_TRUE(fs::is_directory(dir / "d"));
    }
}

TEST(PlatformFiles, WriteAndReadWhileAnotherHandleKeepsTheFileOpen) {
    // Other processes hold these files open as C streams do, sharing reading and
    // writing; on Windows a write or read that shared less would fail here.
    TempDir dir;
    testing::write_bytes(dir / "f", "old content");
    // Opened before the write on purpose: the new text reaches this reader only if the same file
    // is rewritten, not if another one takes its name.
    std::ifstream reader(dir / "f", std::ios::binary);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(platform::write_file(dir / "f", "new").has_value());
    // Truncated in place: the reader's open file is the one written.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(reader), {}), "new");

    std::ofstream writer(dir / "f", std::ios::binary | std::ios::app);
    ASSERT_TRUE(writer);
    // The flush matters, since the two letters would otherwise wait in the stream's buffer and the
    // read below would still find "new".
    writer << "er" << std::flush;
    EXPECT_EQ(platform::read_text_file(dir / "f"), std::string("newer"));
}

TEST(PlatformFiles, CreateDirectoriesIsIdempotentAndRefusesFiles) {
    TempDir dir;
    const auto nested = dir / "a" / "b" / "c";
    ASSERT_TRUE(platform::create_directories(nested).has_value());
    EXPECT_TRUE(fs::is_directory(nested));
    // A tree that is already there is a success, so callers need not look first.
    EXPECT_TRUE(platform::create_directories(nested).has_value());
    testing::write_bytes(dir / "file", "x");
    // Success has to mean that a directory stands at the path. A file in the way, as the last part
    // or as a parent, is therefore a failure.
    EXPECT_FALSE(platform::create_directories(dir / "file").has_value());
    EXPECT_FALSE(platform::create_directories(dir / "file" / "below").has_value());
}

TEST(PlatformFiles, RenameAndCopyReplaceTheTarget) {
    TempDir dir;
    testing::write_bytes(dir / "a", "new");
    testing::write_bytes(dir / "b", "old and longer");
    ASSERT_TRUE(platform::copy_file(dir / "a", dir / "c").has_value());
    // The first copy made "c"; this one has to replace it.
    ASSERT_TRUE(platform::copy_file(dir / "b", dir / "c").has_value());
    EXPECT_EQ(testing::read_bytes(dir / "c"), "old and longer");
    ASSERT_TRUE(platform::rename_file(dir / "a", dir / "b").has_value());
    EXPECT_EQ(testing::read_bytes(dir / "b"), "new");
    EXPECT_FALSE(fs::exists(dir / "a"));
    // The source has just been moved away, so the second rename has nothing to move and must say
    // so.
    EXPECT_FALSE(platform::rename_file(dir / "a", dir / "b").has_value());
    ASSERT_TRUE(platform::remove_file(dir / "b").has_value());
    // Removing what is not there is reported as an error, not passed over; a caller that does not
    // mind has to tell that case apart itself.
    EXPECT_FALSE(platform::remove_file(dir / "b").has_value());
}

TEST(PlatformFiles, AppendKeepsWhatIsThereAndCreatesAMissingFile) {
    TempDir dir;
    ASSERT_TRUE(platform::append_file(dir / "env", "one\n").has_value());
    ASSERT_TRUE(platform::append_file(dir / "env", "two\n").has_value());
    EXPECT_EQ(testing::read_bytes(dir / "env"), "one\ntwo\n");
    // Only the file is created when missing, not the directory above it.
    EXPECT_FALSE(platform::append_file(dir / "missing" / "env", "x").has_value());
    EXPECT_FALSE(platform::append_file(dir.path(), "x").has_value());
}

TEST(PlatformFiles, ExchangeSwapsTwoFilesOrSaysItCannot) {
    TempDir dir;
    testing::write_bytes(dir / "a", "first");
    testing::write_bytes(dir / "b", "second");
    const auto exchanged = platform::exchange_files(dir / "a", dir / "b");
    // Only not_supported excuses a failed exchange, and even then the first file must be
    // unchanged. Any other error fails the test.
    if (!exchanged) {
        ASSERT_EQ(exchanged.error(), std::errc::not_supported) << exchanged.error().message();
        EXPECT_EQ(testing::read_bytes(dir / "a"), "first");
        GTEST_SKIP() << "no atomic exchange on this system";
    }
    EXPECT_EQ(testing::read_bytes(dir / "a"), "second");
    EXPECT_EQ(testing::read_bytes(dir / "b"), "first");
    // Both names must exist.
    EXPECT_FALSE(platform::exchange_files(dir / "a", dir / "missing").has_value());
    // An exchange that fails moves nothing: "a" still has the text it got from the successful one.
    EXPECT_EQ(testing::read_bytes(dir / "a"), "second");
}

#ifdef __linux__
// In a child process of its own (a filter stays for the process's life):
// makes every renameat2 call fail with `refusal`, as a kernel or file system
// without the exchange does; false when the filter cannot be installed.
bool refuse_renameat2(int refusal) {
    // The filter runs on every system call. It loads the call's number and compares it: on a match
    // it goes on to the next instruction, which returns the error; otherwise it skips one and
    // allows the call. SECCOMP_RET_DATA keeps the error number within the bits that the return
    // value has for it.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_renameat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // The order counts: without no_new_privs an unprivileged process may not install a filter. The
    // && stops at the first step that fails.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The ways a system says it has no atomic exchange all read as not_supported,
// the answer on which the settings writer swaps the plain way instead; the
// files are left as they were.
TEST(PlatformFiles, ExchangeRefusedByTheSystemIsNotSupported) {
    if (!testing::fork_available()) GTEST_SKIP() << "needs fork";
    // These are the child's exit statuses, its only way to report, since an assertion failing in
    // the child would not reach this process. Zero is the outcome wanted.
    enum Outcome { NOT_SUPPORTED = 0, EXCHANGED, OTHER_ERROR, NO_FILTER };
    // The file system may not know the flag (EINVAL), the kernel may not have the call (ENOSYS),
    // or the operation may be unsupported (EOPNOTSUPP).
    for (const int refusal : {EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(std::strerror(refusal));
        TempDir dir;
        testing::write_bytes(dir / "a", "first");
        testing::write_bytes(dir / "b", "second");
        const long child = testing::fork_child([&]() -> int {
            // Installed in the child and before the exchange; in the test process the filter would
            // stay on for all the tests that follow.
            if (!refuse_renameat2(refusal)) return NO_FILTER;
            const auto exchanged = platform::exchange_files(dir / "a", dir / "b");
            if (exchanged) return EXCHANGED;
            return exchanged.error() == std::errc::not_supported ? NOT_SUPPORTED : OTHER_ERROR;
        });
        ASSERT_GT(child, 0);
        const auto outcome = testing::wait_child(child, true);
        if (outcome == NO_FILTER) GTEST_SKIP() << "system calls cannot be filtered here";
        EXPECT_EQ(outcome, NOT_SUPPORTED);
        EXPECT_EQ(testing::read_bytes(dir / "a"), "first");
        EXPECT_EQ(testing::read_bytes(dir / "b"), "second");
    }
}
#endif

TEST(PlatformFiles, CopyFileModeGivesTheModeOfAnotherFile) {
    TempDir dir;
    testing::write_bytes(dir / "from", "");
    testing::write_bytes(dir / "to", "");
    fs::permissions(dir / "from", fs::perms::owner_read);
    ASSERT_TRUE(platform::copy_file_mode(dir / "from", dir / "to").has_value());
    const auto to = fs::status(dir / "to").permissions();
    // Only the write permission is compared at this point, because Windows keeps little more of a
    // mode than whether a file is read-only. The full mode is compared below on other systems.
    EXPECT_EQ(to & fs::perms::owner_write, fs::perms::none) << "still writable";
    if (!platform::is_windows()) {
        fs::permissions(dir / "from", fs::perms::owner_read | fs::perms::owner_write |
                                          fs::perms::group_read | fs::perms::others_read);
        ASSERT_TRUE(platform::copy_file_mode(dir / "from", dir / "to").has_value());
        EXPECT_EQ(fs::status(dir / "to").permissions(), fs::status(dir / "from").permissions());
    }
    // Makes the files writable again, so that the temporary directory can be removed on Windows
    // too, where a read-only file resists deletion.
    fs::permissions(dir / "from", fs::perms::owner_all);
    fs::permissions(dir / "to", fs::perms::owner_all);
    EXPECT_FALSE(platform::copy_file_mode(dir / "missing", dir / "to").has_value());
}

TEST(PlatformProcess, CurrentExecutableIsThisTestProgram) {
    const auto exe = platform::current_executable();
    ASSERT_TRUE(exe.has_value()) << exe.error().message();
    EXPECT_TRUE(exe->is_absolute());
    // A search rather than an exact match leaves room for a suffix such as ".exe". The text is
    // tied to the name the test program is built under.
    EXPECT_NE(exe->filename().string().find("vesk_test_platform"), std::string::npos)
        << exe->string();
    EXPECT_TRUE(platform::metadata(*exe).has_value());
    EXPECT_NE(platform::current_process_id(), platform::parent_process_id());
}

// What a hostile process may leave where a file is about to be written.
enum class Planted { Link, DanglingLink, HardLink, Pipe };

struct PlantedCase {
    const char* name;
    Planted kind;
};

// The three tests that loop over this table each try every kind. A new kind needs a row here and a
// case in `plant`, and expect_victim_untouched must know if it leaves no victim file.
constexpr PlantedCase PLANTED[] = {
    {"symbolic link to a file", Planted::Link},
    {"dangling symbolic link", Planted::DanglingLink},
    {"hard link to a file", Planted::HardLink},
    {"named pipe", Planted::Pipe},
};

// Plants `kind` at `at`, aimed at `victim` (which holds "victim bytes", except
// for a dangling link, which points where nothing is). An empty text when it
// was planted, otherwise why it cannot be here.
std::string plant(Planted kind, const fs::path& at, const fs::path& victim) {
    std::error_code ec;
    // The dangling link differs from the plain one only here: the same call makes both, but its
    // victim is never written.
    if (kind != Planted::DanglingLink) testing::write_bytes(victim, "victim bytes");
    switch (kind) {
        case Planted::Link:
        case Planted::DanglingLink:
            fs::create_symlink(victim, at, ec);
            break;
        case Planted::HardLink:
            fs::create_hard_link(victim, at, ec);
            break;
        case Planted::Pipe:
#ifndef _WIN32
            // mkfifo reports through errno, which is carried into `ec` so that all kinds share the
            // one return below. The pipe does not lead to the victim, which simply lies beside it.
            if (::mkfifo(at.c_str(), 0600) != 0) ec = {errno, std::system_category()};
            break;
#else
            return "no named pipes in the file system on Windows";
#endif
    }
    return ec ? "cannot plant it here: " + ec.message() : std::string();
}

// The victim is as it was: its bytes unchanged, or still absent for a dangling link.
void expect_victim_untouched(Planted kind, const fs::path& victim) {
    // symlink_status looks at the name itself, so that a link left there would count as something
    // created too.
    if (kind == Planted::DanglingLink) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(victim))) << "the link's target was created";
    } else {
        EXPECT_EQ(testing::read_bytes(victim), "victim bytes");
    }
}

// write_file_no_follow has to tell cases apart: a plain file keeps its identity, as
// BirthTimeSurvivesRewriteInPlace asks, but a link, an extra hard link or a pipe must give way to
// a new file.
TEST(PlatformNoFollow, WritesReplaceWhatIsPlantedAndNeverReachItsTarget) {
    using Write = std::expected<void, std::error_code> (*)(const fs::path&, std::string_view);
    const std::pair<const char*, Write> writers[] = {
        {"write_file_no_follow", &platform::write_file_no_follow},
        {"write_new_file", &platform::write_new_file},
    };
    for (const auto& [writer, write] : writers) {
        for (const auto& c : PLANTED) {
            SCOPED_TRACE(std::string(writer) + ", " + c.name);
            TempDir dir;
            const auto path = dir / "marker";
            const auto victim = dir / "victim";
            // GTEST_SKIP would end the whole test, so a kind that cannot be planted is only noted
            // and the loop goes on with the others.
            if (const auto why = plant(c.kind, path, victim); !why.empty()) {
                std::cout << "skipped: " << writer << ", " << c.name << ": " << why << "\n";
                continue;
            }
            ASSERT_TRUE(write(path, "new").has_value());
            expect_victim_untouched(c.kind, victim);
            // Asked without following links; otherwise a link to a regular file would pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
            // A count of 1 shows that the name was cut loose from the victim. Written through a
            // hard link, it would still be 2.
            EXPECT_EQ(fs::hard_link_count(path), 1u);
            EXPECT_EQ(testing::read_bytes(path), "new");
        }
    }
}

TEST(PlatformNoFollow, CreatePrivateFileLeavesWhatIsThereAlone) {
    for (const auto& c : PLANTED) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "db";
        const auto victim = dir / "victim";
        if (const auto why = plant(c.kind, path, victim); !why.empty()) {
            std::cout << "skipped: " << c.name << ": " << why << "\n";
            continue;
        }
        // The type of the name itself, not of what it leads to, so a link that was swapped for a
        // regular file shows up in the comparison below.
        const auto before = fs::symlink_status(path).type();
        // Success only says that the name is taken now, not that a private file was made. For the
        // dangling link an ordinary creating open would make the victim, which the check below
        // rules out.
        ASSERT_TRUE(platform::create_private_file(path).has_value());
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        expect_victim_untouched(c.kind, victim);
    }
    TempDir dir;
    ASSERT_TRUE(platform::create_private_file(dir / "new").has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "new")));
    EXPECT_EQ(fs::file_size(dir / "new"), 0u);
    testing::write_bytes(dir / "old", "kept");
    // An existing file is neither emptied nor rewritten.
    ASSERT_TRUE(platform::create_private_file(dir / "old").has_value());
    EXPECT_EQ(testing::read_bytes(dir / "old"), "kept");
    fs::create_directory(dir / "d");
    // Even a directory counts as a name already there.
    EXPECT_TRUE(platform::create_private_file(dir / "d").has_value());
    EXPECT_TRUE(fs::is_directory(dir / "d"));
    EXPECT_FALSE(platform::create_private_file(dir / "no-such-dir" / "f").has_value());
}

// The strict counterpart of create_private_file: the same planted cases, but each must fail with
// file_exists, so success proves that this call made the file.
TEST(PlatformNoFollow, CreateNewPrivateFileTakesOnlyAFreeName) {
    // Whatever stands there, a link included, is a name taken and left alone.
    for (const auto& c : PLANTED) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "db";
        const auto victim = dir / "victim";
        if (const auto why = plant(c.kind, path, victim); !why.empty()) {
            std::cout << "skipped: " << c.name << ": " << why << "\n";
            continue;
        }
        const auto before = fs::symlink_status(path).type();
        const auto made = platform::create_new_private_file(path);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error(), std::errc::file_exists) << made.error().message();
        EXPECT_EQ(fs::symlink_status(path).type(), before);
        expect_victim_untouched(c.kind, victim);
    }
    TempDir dir;
    ASSERT_TRUE(platform::create_new_private_file(dir / "new").has_value());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "new")));
    EXPECT_EQ(fs::file_size(dir / "new"), 0u);
    // The second of two creations of one name fails.
    const auto again = platform::create_new_private_file(dir / "new");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), std::errc::file_exists);
    fs::create_directory(dir / "d");
    const auto on_directory = platform::create_new_private_file(dir / "d");
    ASSERT_FALSE(on_directory.has_value());
    // A directory gives the same error as any other taken name, not one of its own, so callers
    // have a single case to test.
    EXPECT_EQ(on_directory.error(), std::errc::file_exists) << on_directory.error().message();
    const auto no_parent = platform::create_new_private_file(dir / "no-such-dir" / "f");
    ASSERT_FALSE(no_parent.has_value());
    // A missing parent must not look like a taken name, or a caller that answers file_exists by
    // trying another name would go on in vain.
    EXPECT_NE(no_parent.error(), std::errc::file_exists);
}

TEST(PlatformNoFollow, NewFileRefusesADirectoryAndAMissingParent) {
    TempDir dir;
    fs::create_directory(dir / "d");
    // Gives the directory some content, so that the check after the refused write can tell that it
    // was not cleared out to make room.
    testing::write_bytes(dir / "d" / "inside", "x");
    EXPECT_FALSE(platform::write_new_file(dir / "d", "x").has_value());
    EXPECT_EQ(testing::read_bytes(dir / "d" / "inside"), "x");
    EXPECT_FALSE(platform::write_new_file(dir / "no-such-dir" / "f", "x").has_value());
    // A plain file there is replaced whole.
    testing::write_bytes(dir / "f", "old and longer");
    ASSERT_TRUE(platform::write_new_file(dir / "f", "new").has_value());
    EXPECT_EQ(testing::read_bytes(dir / "f"), "new");
}

// Writing into a pipe without a reader raises SIGPIPE, which ends a process by default. The child
// exits with 0 when the write fails with EPIPE, 2 when no pipe could be made and 3 for any other
// result; death by the signal matches none of them.
TEST(PlatformSignals, WriteIntoAClosedPipeFailsInsteadOfEndingTheProcess) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no broken-pipe signal; such a write fails there anyway";
#else
    // In a child of its own: the signal's disposition is the whole process's.
    EXPECT_EXIT(
        {
            platform::ignore_write_signals();
            int ends[2];
            if (::pipe(ends) != 0) std::_Exit(2);
            ::close(ends[0]);
            const bool failed = ::write(ends[1], "x", 1) < 0 && errno == EPIPE;
            std::_Exit(failed ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
#endif
}

TEST(PlatformSignals, WriteOverTheFileSizeLimitFailsInsteadOfEndingTheProcess) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit signal";
#else
    TempDir dir;
    const auto file = dir / "limited";
    // Past the limit the write is refused with EFBIG, and the process goes on.
    const auto write_past_the_limit = [&file] {
        // Must come before the write: by default SIGXFSZ ends a process that writes past its
        // limit.
        platform::ignore_write_signals();
        rlimit limit{};
        // 16 bytes are allowed and 64 are written. The system may first accept the 16 that fit and
        // refuse only the next write, so write_file has to carry on after a short write to meet
        // the error. Lowering the hard limit too cannot be undone without privilege, another
        // reason for the child.
        limit.rlim_cur = 16;
        limit.rlim_max = 16;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) std::_Exit(2);
        const auto result = platform::write_file(file, std::string(64, 'x'));
        std::_Exit(!result && result.error().value() == EFBIG ? 0 : 3);
    };
    EXPECT_EXIT(write_past_the_limit(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST(PlatformProcess, StatusOfThisProcessAnEndedOneAndNone) {
    const auto self = platform::process_status(platform::current_process_id());
    EXPECT_TRUE(self.running);
    // Zero is the start in an empty ProcessStatus, so a running process must have another value.
    EXPECT_NE(self.started, 0);
    // The same process reads the same start every time.
    EXPECT_EQ(platform::process_status(platform::current_process_id()), self);
    // Id 0 stands for no process, and the answer is the empty status, not an error.
    EXPECT_EQ(platform::process_status(0), platform::ProcessStatus{});

    // A return, not a skip: the checks above have already run and count.
    if (!testing::fork_available()) return;
    // A child that has ended but is not waited for yet is not running, and
    // neither is it once waited for.
    const long child = testing::fork_child([] { return 0; });
    ASSERT_GT(child, 0);
    const auto id = static_cast<std::uint32_t>(child);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls instead of waiting, because a wait would collect the child and remove the very state
    // under test, ended but not yet waited for.
    while (platform::process_status(id).running && std::chrono::steady_clock::now() < deadline) {
        platform::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(platform::process_status(id).running) << "an ended child not waited for";
    ASSERT_EQ(testing::wait_child(child, true), 0);
    // Once collected, the id names nothing, so the whole status is empty. Before that only
    // `running` was checked.
    EXPECT_EQ(platform::process_status(id), platform::ProcessStatus{});
}

TEST(PlatformProcess, ARunningChildHasItsOwnStart) {
    if (!testing::fork_available()) GTEST_SKIP() << "needs fork";
    const long child = testing::fork_child([] {
        platform::sleep_for(std::chrono::seconds(30));
        return 0;
    });
    ASSERT_GT(child, 0);
    // Taken while the child still sleeps, but judged only after it has been killed and collected,
    // so a failed check leaves no child behind.
    const auto status = platform::process_status(static_cast<std::uint32_t>(child));
#ifndef _WIN32
    ::kill(static_cast<pid_t>(child), SIGKILL);
#endif
    (void)testing::wait_child(child, true);
    EXPECT_TRUE(status.running);
    // Started after this process, so its start differs from ours.
    EXPECT_NE(status.started, 0);
    // Not strictly greater: two starts within one tick of the system's clock may read the same.
    EXPECT_GE(status.started, platform::process_status(platform::current_process_id()).started);
}

// The local fields of `local` are the UTC instant `utc` shifted by the offset.
void expect_utc_shifted_by_offset(const platform::LocalDateTime& local,
                                  std::chrono::system_clock::time_point utc,
                                  std::string_view label) {
    using namespace std::chrono;
    // The offset is added first and the fields are split afterwards, so the date rolls over with
    // the hour: 00:30 UTC on 1 January with an offset of -28800 is 16:30 on 31 December of the
    // year before.
    const auto shifted = floor<seconds>(utc) + seconds(local.utc_offset_seconds);
    // floor rounds towards the past, so the time left over after the day is not negative, even for
    // instants before 1970.
    const auto day = floor<days>(shifted);
    const year_month_day date(day);
    const hh_mm_ss time(shifted - day);
    EXPECT_EQ(local.year, static_cast<int>(date.year())) << label;
    EXPECT_EQ(local.month, static_cast<int>(static_cast<unsigned>(date.month()))) << label;
    EXPECT_EQ(local.day, static_cast<int>(static_cast<unsigned>(date.day()))) << label;
    EXPECT_EQ(local.hour, static_cast<int>(time.hours().count())) << label;
}

TEST(PlatformTime, LocalFieldsAreUtcShiftedByTheOffset) {
    const auto before = std::chrono::system_clock::now();
    const auto local = platform::local_now();
    EXPECT_EQ(local.utc_offset_seconds % 60, 0);
    // No zone in use lies further than 14 hours from UTC.
    EXPECT_LE(std::abs(local.utc_offset_seconds), 14 * 3600);
    expect_utc_shifted_by_offset(local, before, "current zone");
}

TEST(PlatformTime, LocalTimeFollowsTheTzVariable) {
    if (platform::is_windows()) {
        GTEST_SKIP() << "the time zone is a system setting on Windows, not the TZ variable";
    }
    struct Case {
        const char* tz;
        std::int64_t offset;
    };
    // In TZ the sign is the reverse of the offset, as it counts hours west of UTC: "<-08>8" gives
    // -8 * 3600 = -28800 and "<+01>-1" gives 3600. None of the three has a summer-time rule, so
    // the offsets hold all year.
    for (const Case c : {Case{"<-08>8", -28800}, Case{"<+01>-1", 3600}, Case{"UTC0", 0}}) {
        // The zone changes between rounds within one process, so local_now must take up TZ again
        // at each call and not keep the first one.
        ScopedEnv zone("TZ", c.tz);
        const auto before = std::chrono::system_clock::now();
        const auto local = platform::local_now();
        EXPECT_EQ(local.utc_offset_seconds, c.offset) << c.tz;
        expect_utc_shifted_by_offset(local, before, c.tz);
    }
}

// stop_process does not return, so each call runs in a child whose standard error is matched.
// GoogleTest runs suites whose names end in DeathTest ahead of the others.
TEST(PlatformStopDeathTest, WritesMessageAndDescriptionThenExitsWithOne) {
    EXPECT_EXIT(platform::stop_process("Failed to create bin dir", "Permission denied"),
                ::testing::ExitedWithCode(1),
                "^vesk: Failed to create bin dir: Permission denied\n$");
    // The second form takes an error code and prints its message as the description. The pattern
    // leaves the end open, unlike the one above.
    EXPECT_EXIT(platform::stop_process("System clock before UNIX epoch",
                                       std::make_error_code(std::errc::invalid_argument)),
                ::testing::ExitedWithCode(1),
                "^vesk: System clock before UNIX epoch: Invalid argument");
}

// A path that no UTF-8 text names: a lone surrogate where paths are UTF-16
// (Windows), a byte that is not UTF-8 where they are bytes.
fs::path path_not_utf8() {
    fs::path::string_type native = fs::path("d/").native();
    // Tells the two kinds of path apart by the size of a character. Both branches are compiled, as
    // this is not a template, hence the casts to the path's own character type.
    if constexpr (sizeof(fs::path::value_type) == 1) {
        native.push_back(static_cast<fs::path::value_type>(0xFF));
    } else {
        native.push_back(static_cast<fs::path::value_type>(0xD800));
    }
    return fs::path(native);
}

TEST(PlatformPaths, Utf8RoundTripAndRefusal) {
    EXPECT_EQ(platform::path_to_utf8(platform::path_from_utf8("d/caf\xc3\xa9")),
              std::optional<std::string>("d/caf\xc3\xa9"));
    // No text at all is returned, rather than one with the bad part replaced, which would name a
    // different path.
    EXPECT_EQ(platform::path_to_utf8(path_not_utf8()), std::nullopt);
}

TEST(PlatformPaths, BytesThatAreNotUtf8StayApartAndShowInMessages) {
    const auto ff = platform::path_from_utf8("d/\xff");
    const auto fe = platform::path_from_utf8("d/\xfe");
    EXPECT_NE(ff, fe);
    EXPECT_EQ(platform::path_to_utf8(ff), std::nullopt);
    // For messages the bytes are passed on as they are, whereas path_to_utf8 refuses them.
    EXPECT_EQ(platform::path_display(ff), "d/\xff");
    // Valid sequences around a stray byte are kept as they are.
    EXPECT_EQ(platform::path_display(platform::path_from_utf8("caf\xc3\xa9\xc3-\xf0\x9f\x98\x80")),
              "caf\xc3\xa9\xc3-\xf0\x9f\x98\x80");
    EXPECT_EQ(platform::path_display(platform::path_from_utf8("caf\xc3\xa9")), "caf\xc3\xa9");
}

// ---- Running a program, the process lock, stop requests ----

using std::chrono::milliseconds;

// The shell, or on Windows cmd.exe, running `script`.
std::vector<std::string> shell(const std::string& posix, const std::string& windows) {
    if (platform::is_windows()) return {"cmd.exe", "/c", windows};
    return {"sh", "-c", posix};
}

TEST(PlatformRunProgram, FeedsInputAndCollectsBothOutputsAndTheStatus) {
    const auto run =
        platform::run_program(shell("cat; echo oops >&2; exit 3", "echo oops 1>&2 & exit 3"),
                              "two\nlines\n", milliseconds(10000));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->exit_status, 3);
    // Only the first four characters are compared, because what follows the word differs: a
    // newline from sh, a space and a Windows line end from cmd.exe.
    EXPECT_EQ(run->errors.substr(0, 4), "oops");
    // Only the POSIX script reads its input and repeats it; the Windows one has no output to
    // compare.
    if (!platform::is_windows()) {
        EXPECT_EQ(run->output, "two\nlines\n");
    }
}

TEST(PlatformRunProgram, ArgumentsReachTheProgramAsTheyAreWithNoShell) {
    if (platform::is_windows()) GTEST_SKIP() << "printf is a POSIX program";
    const std::vector<std::string> args = {"$(touch /tmp/x)", "a b", "'q\"", "-n", "", "\\"};
    // printf uses its format again for each argument left, so every argument comes out in brackets
    // of its own: one that was split, joined or dropped would change them, and the empty one shows
    // as [].
    std::vector<std::string> command = {"printf", "[%s]"};
    command.insert(command.end(), args.begin(), args.end());
    const auto run = platform::run_program(command, "", milliseconds(10000));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    // A shell in between would have run the substitution and stumbled over the unpaired quotes.
    EXPECT_EQ(run->output, "[$(touch /tmp/x)][a b]['q\"][-n][][\\]");
    EXPECT_EQ(run->exit_status, 0);
}

TEST(PlatformRunProgram, LargeInputAndOutputDoNotDeadlock) {
    if (platform::is_windows()) GTEST_SKIP() << "cat is a POSIX program";
    std::string input;
    // About a megabyte, far more than a pipe holds. If all the input were written before any
    // output was read, cat would block on its full output and the writer on its full input. The
    // running numbers make a lost or displaced piece visible.
    for (int i = 0; input.size() < 1'000'000; ++i) input += std::to_string(i) + '\n';
    const auto run = platform::run_program({"cat"}, input, milliseconds(20000));
    ASSERT_TRUE(run.has_value()) << run.error().message();
    EXPECT_EQ(run->output, input);
}

// A program that a signal ended did not succeed, whatever the signal: its
// status is -1, never 0 (a tmux killed in the middle of a command).
TEST(PlatformRunProgram, ProgramEndedByASignalHasStatusMinusOne) {
    if (platform::is_windows()) GTEST_SKIP() << "signals are POSIX";
    // The shell signals itself, since $$ is its own process id, so the program that run_program
    // started is the one that dies. Reading only the exit-code bits of the wait status would give
    // 0 for it.
    for (const std::string signal : {"KILL", "TERM", "SEGV", "PIPE"}) {
        const auto run =
            platform::run_program({"sh", "-c", "kill -" + signal + " $$"}, "", milliseconds(10000));
        ASSERT_TRUE(run.has_value()) << signal << ": " << run.error().message();
        EXPECT_EQ(run->exit_status, -1) << signal;
    }
}

TEST(PlatformRunProgram, MissingProgramIsNotFound) {
    const auto run = platform::run_program({"vesk-no-such-program-here"}, "", milliseconds(10000));
    // The failure to start is an error of the call itself, not an exit status such as the 127 a
    // shell would give.
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), std::errc::no_such_file_or_directory) << run.error().message();
}

TEST(PlatformRunProgram, ProgramThatOverrunsTheLimitIsKilledAndTimesOut) {
    const auto started = std::chrono::steady_clock::now();
    const auto run = platform::run_program(shell("sleep 30", "ping -n 30 127.0.0.1 >NUL"), "",
                                           milliseconds(300));
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), std::errc::timed_out);
    // Ten seconds lies well between the limit of 300 ms and the 30 seconds the program would take,
    // so a slow machine passes but waiting the program out does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(PlatformProcessLock, SecondHolderIsRefusedUntilTheFirstLetsGo) {
    TempDir dir;
    const auto path = dir / "held.lock";
    auto first = platform::ProcessLock::try_acquire(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(first->has_value());
    // A longer text first, then a shorter one: without truncation the file would read "1742" after
    // the second write.
    ASSERT_TRUE((*first)->write("4242").has_value());
    ASSERT_TRUE((*first)->write("17").has_value());  // replaces, never appends
    EXPECT_EQ(platform::read_text_file(path).value_or("?"), "17");

    // The second try comes from the same process, so the lock has to belong to the open file. A
    // classic POSIX record lock belongs to the process and would let it through.
    auto second = platform::ProcessLock::try_acquire(path);
    ASSERT_TRUE(second.has_value()) << second.error().message();
    // A lock held elsewhere is an ordinary answer, an outer value with nothing inside, and not an
    // error.
    EXPECT_FALSE(second->has_value());

    // Destroying the lock object is what lets go; no separate call is needed.
    first->reset();
    auto third = platform::ProcessLock::try_acquire(path);
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_TRUE(third->has_value());
}

#ifndef _WIN32
TEST(PlatformProcessLock, LockOfAProcessThatDiedIsFree) {
    TempDir dir;
    const auto path = dir / "held.lock";
    const pid_t child = ::fork();
    if (child == 0) {
        // The child leaves through _exit, which runs no destructors, so only the system can
        // release the lock. Its status tells whether it really had it.
        auto lock = platform::ProcessLock::try_acquire(path);
        ::_exit(lock && lock->has_value() ? 0 : 1);  // ends holding it
    }
    int status = 0;
    // The child must be gone before the next try, or the lock could still be held.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    auto lock = platform::ProcessLock::try_acquire(path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_TRUE(lock->has_value());
}

TEST(PlatformProcessLock, LinkPlantedAtTheLockIsNotFollowed) {
    TempDir dir;
    testing::write_bytes(dir / "target", "keep");
    fs::create_symlink(dir / "target", dir / "held.lock");
    const auto lock = platform::ProcessLock::try_acquire(dir / "held.lock");
    // The outer value is missing, so a planted link is an error and cannot be mistaken for a lock
    // that someone else holds.
    EXPECT_FALSE(lock.has_value());
    EXPECT_EQ(testing::read_bytes(dir / "target"), "keep");
}

TEST(PlatformStopRequests, InterruptAndTerminateAreRememberedNotFatal) {
    // In a child, so that the handler stays out of the other tests.
    for (const int signal : {SIGINT, SIGTERM}) {
        const pid_t child = ::fork();
        if (child == 0) {
            platform::catch_stop_requests();
            // Read before the signal, so that a flag set from the start cannot pass for one that
            // the signal set. raise returns only after the handler has run, so no wait is needed.
            const bool before = platform::stop_requested();
            ::raise(signal);
            ::_exit(!before && platform::stop_requested() ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A signal that was still fatal would make WIFEXITED false.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "signal " << signal;
    }
}
#endif

}  // namespace
}  // namespace vesk
