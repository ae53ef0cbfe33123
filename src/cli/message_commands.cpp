// The message commands: send, count, peek, drain and mark.
#include <array>
#include <cerrno>
#include <istream>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>

#include "cli/command_support.hpp"
#include "cli/commands.hpp"
#include "cli/escape.hpp"
#include "common/spool.hpp"
#include "common/veskery.hpp"

namespace vesk::cli {
namespace {

// The whole of `in`; fails with the reason when a read fails (standard input
// closed, or a directory), so that no partial body is ever sent.
std::expected<std::string, std::string> read_all(std::istream& in) {
    std::string text;
    std::array<char, 16384> buffer{};
    errno = 0;
    for (;;) {
        // istream::read turns a failing read into badbit instead of an exception.
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        text.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (in.bad()) {
            const int error = errno;
            return std::unexpected(error == 0 ? std::string("read error")
                                              : std::generic_category().message(error));
        }
        if (!in) return text;  // end of input
    }
}

}  // namespace

int send(Streams io, const SendOptions& options) {
    if (!valid_id(io, options.to)) return 1;
    if (!options.from.empty() && !valid_id(io, options.from)) return 1;
    std::string body;
    if (options.body) {
        body = *options.body;
    } else {
        auto read = read_all(io.in);
        if (!read) return fail(io, "cannot read standard input: " + read.error());
        body = std::move(*read);
    }
    const auto sent = options.deferred
                          ? spool_message_deferred(options.to, options.from, body, veskery_dir())
                          : spool_message(options.to, options.from, body, veskery_dir());
    if (!sent) return fail(io, sent.error());
    return 0;
}

int count(Streams io, const std::string& perch, bool non_deferred, bool json) {
    if (!valid_id(io, perch)) return 1;
    const auto base = veskery_dir();
    if (json) {
        // Ordinary ones first: a message arriving in between cannot make them
        // outnumber all pending ones.
        const auto ordinary = pending_count_non_deferred(perch, base);
        if (!ordinary) return fail(io, ordinary.error());
        const auto all = pending_count(perch, base);
        if (!all) return fail(io, all.error());
        const nlohmann::ordered_json counts = {
            {"perch", perch}, {"pending", *all}, {"pending_non_deferred", *ordinary}};
        return print(io, counts.dump() + '\n');
    }
    const auto counted =
        non_deferred ? pending_count_non_deferred(perch, base) : pending_count(perch, base);
    if (!counted) return fail(io, counted.error());
    return print(io, std::to_string(*counted) + '\n');
}

int peek(Streams io, const std::string& perch, bool json) {
    if (!valid_id(io, perch)) return 1;
    const auto messages = peek_all(perch, veskery_dir());
    if (!messages) return fail(io, messages.error());
    if (json) {
        auto list = nlohmann::ordered_json::array();
        for (const auto& m : *messages) {
            list.push_back({{"id", m.id},
                            {"from_id", m.from_id},
                            {"body", m.body},
                            {"created_at", m.created_at}});
        }
        return print(io, list.dump() + '\n');
    }
    std::string text;
    for (const auto& m : *messages) {
        text += std::to_string(m.id) + '\t' + one_line(m.from_id) + '\t' +
                std::to_string(m.created_at) + '\t' + one_line(m.body) + '\n';
    }
    return print(io, text);
}

int drain(Streams io, const std::string& perch, DrainMode mode, bool json) {
    if (!valid_id(io, perch)) return 1;
    std::vector<std::string> texts;
    if (mode == DrainMode::One) {
        auto one = drain_one(perch, veskery_dir());
        if (!one) return fail(io, one.error());
        if (*one) texts.push_back(std::move(**one));
    } else {
        auto all = mode == DrainMode::All ? drain_all(perch, veskery_dir())
                                          : drain_non_deferred(perch, veskery_dir());
        if (!all) return fail(io, all.error());
        texts = std::move(*all);
    }
    if (json) return print(io, nlohmann::json(texts).dump() + '\n');
    std::string text;
    for (const auto& t : texts) text += t + '\n';
    return print(io, text);
}

int mark(Streams io, const std::string& perch, const std::vector<std::int64_t>& ids) {
    if (!valid_id(io, perch)) return 1;
    const auto marked = mark_delivered(perch, std::span<const std::int64_t>(ids), veskery_dir());
    if (!marked) return fail(io, marked.error());
    return 0;
}

}  // namespace vesk::cli
