#include "host/settings_file.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "base/decimal.hpp"
#include "host/host_files.hpp"
#include "host/plugin_session_start.hpp"
#include "platform/links.hpp"
#include "platform/platform.hpp"

namespace vesk {
namespace {

using nlohmann::ordered_json;

// How long to wait before looking again at a document that does not parse: a
// writer that rewrites the file in place may have been caught halfway.
constexpr std::chrono::milliseconds REREAD_PAUSE{50};

// The file's bytes, or nothing when it does not exist.
using Snapshot = std::optional<std::string>;

std::expected<Snapshot, std::error_code> read_snapshot(const std::filesystem::path& path) {
    auto text = platform::read_text_file(path);
    if (text) return Snapshot(std::move(*text));
    if (platform::is_not_found(text.error())) return Snapshot();
    return std::unexpected(text.error());
}

// What to store in place of a snapshot: the transform's document, or the
// snapshot itself when it needs no change or cannot be changed (`problem`).
struct Candidate {
    std::string text;
    bool changed = false;
    std::optional<std::string> problem;  // why the snapshot cannot be changed
};

Candidate candidate_for(const Snapshot& snapshot, const SettingsTransform& transform) {
    Candidate kept{snapshot.value_or(std::string()), false, std::nullopt};
    ordered_json current = ordered_json::object();
    if (snapshot) {
        current = ordered_json::parse(*snapshot, nullptr, false);
        if (current.is_discarded()) {
            kept.problem = "is not JSON";
            return kept;
        }
        if (!current.is_object()) {
            kept.problem = "is not a JSON object";
            return kept;
        }
        // The transform copies the document recursively.
        if (nests_deeper_than(current, MAX_SETTINGS_DEPTH)) {
            kept.problem = "nests more than " + decimal_text(MAX_SETTINGS_DEPTH) + " levels deep";
            return kept;
        }
    }
    auto updated = transform(current);
    if (!updated) return kept;
    const bool final_newline = !snapshot || snapshot->ends_with('\n');
    return Candidate{settings_text(*updated, final_newline), true, std::nullopt};
}

// Removes a temporary file when it leaves scope, if it is still there.
class TemporaryFile {
  public:
    explicit TemporaryFile(std::filesystem::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() { (void)platform::remove_file(path_); }
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The writer's own temporary sibling: "settings.json" -> "settings.json.<pid>.tmp".
std::filesystem::path writer_temporary(const std::filesystem::path& target) {
    std::filesystem::path name = target.filename();
    name += "." + decimal_text(platform::current_process_id()) + ".";
    name += WRITER_TEMPORARY_EXTENSION;
    return target.parent_path() / name;
}

// The file a path stands for: what a link there names, or the path itself.
std::filesystem::path resolve(const std::filesystem::path& path) {
    auto resolved = platform::canonical(path);
    return resolved ? *resolved : path;
}

// One update in progress: what is believed to be in place, and what to put there.
class Update {
  public:
    Update(const std::filesystem::path& path, const SettingsTransform& transform)
        : name_(platform::path_display(path)),
          path_(path),
          target_(resolve(path)),
          transform_(transform),
          temporary_(writer_temporary(target_)) {}

    std::expected<SettingsChange, std::string> run() {
        // A new file there would take the link's place and leave the
        // document the user meant unchanged.
        if (auto dangling = platform::is_dangling_link(path_); !dangling) {
            return cannot("look at", dangling.error()).outcome;
        } else if (*dangling) {
            return std::unexpected(name_ +
                                   " is a symbolic link to a file that does not exist; create "
                                   "that file, or remove the link");
        }
        auto first = read_snapshot(target_);
        if (!first) return cannot("read", first.error()).outcome;
        take(std::move(*first));
        if (candidate_.problem) {
            platform::sleep_for(REREAD_PAUSE);
            auto again = read_snapshot(target_);
            if (!again) return cannot("read", again.error()).outcome;
            if (*again != in_place_) take(std::move(*again));
        }
        for (std::size_t attempt = 0; attempt < SETTINGS_UPDATE_ATTEMPTS; ++attempt) {
            // Nothing of ours is in place yet: a document that cannot be
            // changed, or needs no change, is left as it is.
            if (!written_) {
                if (candidate_.problem) return std::unexpected(name_ + " " + *candidate_.problem);
                if (!candidate_.changed) return SettingsChange::Unchanged;
            }
            auto step = in_place_ ? replace() : create();
            if (!step.again) return std::move(step.outcome);
        }
        return std::unexpected(name_ + " kept changing while it was updated; gave up after " +
                               decimal_text(SETTINGS_UPDATE_ATTEMPTS) + " attempts");
    }

  private:
    using Outcome = std::expected<SettingsChange, std::string>;

    // What one attempt came to: go round again, or the update's outcome.
    struct Step {
        bool again = false;
        Outcome outcome = SettingsChange::Unchanged;
    };
    static Step again() { return Step{true, SettingsChange::Unchanged}; }
    static Step finished(Outcome outcome) { return Step{false, std::move(outcome)}; }

    Step cannot(std::string_view what, const std::error_code& error) const {
        return finished(
            std::unexpected("cannot " + std::string(what) + " " + name_ + ": " + error.message()));
    }

    // Starts over from a snapshot of what is in place, nothing of ours written.
    void take(Snapshot snapshot) {
        candidate_ = candidate_for(snapshot, transform_);
        in_place_ = std::move(snapshot);
    }

    // The outcome once the candidate is in place.
    Outcome placed(SettingsChange change) const {
        if (candidate_.problem) return std::unexpected(name_ + " " + *candidate_.problem);
        return change;
    }

    Step create() {
        if (auto made = platform::create_directories(target_.parent_path()); !made) {
            return cannot("create the directory of", made.error());
        }
        if (auto written = platform::write_new_file(temporary_.path(), candidate_.text); !written) {
            return cannot("write a temporary file beside", written.error());
        }
        // Someone else created it meanwhile: work on theirs.
        auto now = read_snapshot(target_);
        if (!now) return cannot("read", now.error());
        if (*now) {
            take(std::move(*now));
            return again();
        }
        if (auto renamed = platform::rename_file(temporary_.path(), target_); !renamed) {
            return cannot("create", renamed.error());
        }
        return finished(SettingsChange::Created);
    }

    Step replace() {
        if (auto written = platform::write_new_file(temporary_.path(), candidate_.text); !written) {
            return cannot("write a temporary file beside", written.error());
        }
        if (auto mode = platform::copy_file_mode(target_, temporary_.path());
            !mode && !platform::is_not_found(mode.error())) {
            return cannot("keep the mode of", mode.error());
        }
        auto exchanged = platform::exchange_files(temporary_.path(), target_);
        if (!exchanged && exchanged.error() == std::errc::not_supported) return replace_by_rename();
        if (!exchanged) {
            if (!platform::is_not_found(exchanged.error()))
                return cannot("replace", exchanged.error());
            // Deleted meanwhile.
            auto now = read_snapshot(target_);
            if (!now) return cannot("read", now.error());
            written_ = false;
            take(std::move(*now));
            return again();
        }
        written_ = true;
        auto displaced = read_snapshot(temporary_.path());
        if (!displaced || !*displaced) {
            return finished(std::unexpected("cannot check what replacing " + name_ +
                                            " displaced; another writer's change may be lost"));
        }
        if (**displaced == *in_place_) return finished(placed(SettingsChange::Written));
        // Another writer came in between: ours is in place now, and theirs is
        // computed on again (or put back as it was).
        const std::string ours = std::move(candidate_.text);
        candidate_ = candidate_for(*displaced, transform_);
        in_place_ = ours;
        return again();
    }

    // Without an atomic exchange: a plain rename, if the file is still what
    // the candidate was computed from just before.
    Step replace_by_rename() {
        auto now = read_snapshot(target_);
        if (!now) return cannot("read", now.error());
        if (*now != in_place_) {
            take(std::move(*now));
            return again();
        }
        if (auto renamed = platform::rename_file(temporary_.path(), target_); !renamed) {
            return cannot("replace", renamed.error());
        }
        written_ = true;
        return finished(placed(SettingsChange::Written));
    }

    std::string name_;
    std::filesystem::path path_;  // as given
    std::filesystem::path target_;
    const SettingsTransform& transform_;
    TemporaryFile temporary_;
    Snapshot in_place_;  // what is believed to be at the target
    Candidate candidate_;
    bool written_ = false;  // a document of ours has been put in place
};

}  // namespace

std::string settings_text(const nlohmann::ordered_json& document, bool final_newline) {
    // Text that is not UTF-8 (from a document another writer put there) is
    // written with replacement characters rather than failing.
    std::string text = document.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    if (final_newline) text.push_back('\n');
    return text;
}

std::expected<SettingsChange, std::string> update_settings_file(
    const std::filesystem::path& path, const SettingsTransform& transform) {
    return Update(path, transform).run();
}

}  // namespace vesk
