/*
 * Turns the way a live wrapper ended into one message for the parent of its perch. wrapper_end()
 * picks the kind of end, and report_worker_end() takes that kind, finds the parent through the
 * perch record and spools the message. Having nobody to tell counts as success; an unreadable
 * record or a failed send comes back as a line of text.
 */
#include "live/worker_report.hpp"

#include <sstream>

#include "live/live_files.hpp"
#include "live/live_loop.hpp"
#include "perch/file_names.hpp"
#include "perch/perch_id.hpp"
#include "perch/record.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "spool/spool.hpp"

namespace vesk {

// The order ranks the causes. The exit status comes first, so a failure stays a failure even after
// a stop request. With LIVE_EXIT_DONE and both flags set, the result is TerminalClosed.
WrapperEnd wrapper_end(int status, bool stop_requested, bool hung_up) {
    if (status == LIVE_EXIT_GAVE_UP) return WrapperEnd::GaveUp;
    if (status != LIVE_EXIT_DONE) return WrapperEnd::Failed;
    if (hung_up) return WrapperEnd::TerminalClosed;
    if (stop_requested) return WrapperEnd::Stopped;
    return WrapperEnd::AgentQuit;
}

std::expected<void, std::string> report_worker_end(const std::filesystem::path& perch_dir,
                                                   WrapperEnd end) {
    const auto record_path = perch_dir / PERCH_RECORD_FILE;
    const auto text = platform::read_text_file(record_path);
    if (!text) {
        return std::unexpected("cannot read " + platform::path_display(record_path) + ": " +
                               text.error().message());
    }
    const auto record = from_json(*text);
    if (!record) {
        return std::unexpected("malformed " + platform::path_display(record_path) + ": " +
                               record.error());
    }
    const auto named = parent_of(record->vesk_id, record->parent_id);
    if (!named) return {};
    // Parsed before the name becomes part of a path, so text that is no perch id never selects a
    // directory.
    const auto parent = PerchId::parse(*named);
    if (!parent) {
        return std::unexpected("the parent \"" + *named + "\" in " +
                               platform::path_display(record_path) + " is no perch id");
    }
    // A parent that is gone is told nothing: a message would make its perch again.
    if (!platform::metadata(perch_dir.parent_path() / parent->str() / PERCH_RECORD_FILE)) return {};
    // A log that cannot be read counts as empty: the parent still hears of the end, only without a
    // last line from it.
    const auto log = platform::read_text_file(perch_dir / LIVE_LOG_FILE).value_or("");
    const auto message = worker_ended_message(record->vesk_id, end, last_line(log));
    if (auto sent =
            spool_message(parent->view(), record->vesk_id, message, perch_dir.parent_path());
        !sent) {
        std::ostringstream error;
        error << sent.error();
        return std::unexpected("cannot tell " + parent->str() + " that " + record->vesk_id +
                               " ended: " + error.str());
    }
    return {};
}

}  // namespace vesk
