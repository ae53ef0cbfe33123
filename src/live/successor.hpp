// Which vesk executable takes the live wrapper's session over: the running
// one's file replaced in place, or another one that the agent host's
// installed-plugins manifest names.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/platform.hpp"

namespace vesk {

// What the wrapper knew of the executables when it last looked; owned by the
// wrapper's thread.
class SuccessorWatch {
  public:
    // Notes `exe` (the running executable) and the files as they are now.
    explicit SuccessorWatch(std::filesystem::path exe);

    // The executable to hand the session to: `exe` when its content changed
    // since the last note; else the manifest's vesk when it names another
    // file than at the last note, or the same file changed since (one refused
    // while half installed is looked at again once complete), one that exists
    // and is not `exe`; nothing otherwise. Reads only; a file that cannot be
    // read counts as unchanged.
    [[nodiscard]] std::optional<std::filesystem::path> successor() const;

    // Notes the files as they are now, so that only a later change counts.
    void note_present();

  private:
    std::filesystem::path exe_;
    std::optional<platform::FileMetadata> exe_identity_;
    std::optional<std::filesystem::path> manifest_vesk_;
    std::optional<platform::FileMetadata> manifest_vesk_identity_;
};

}  // namespace vesk
