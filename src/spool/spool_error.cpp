// SpoolError's readable description.
#include "spool/spool.hpp"

#include <ostream>

#include "base/decimal.hpp"
#include "platform/paths.hpp"
#include "spool/sqlite.hpp"

namespace vesk {

// Turns a SpoolError into one line of English. std::visit picks the overload of a local visitor
// that matches the alternative held in kind, and the stream operator prints the same text. A new
// alternative in kind needs an overload here, or the visit does not compile.
std::string SpoolError::describe() const {
    struct Describe {
        std::string operator()(const SpoolSqliteFailure& failure) const {
            std::string text = "SQLite failure (code ";
            append_decimal(text, failure.code);
            text.append(", extended code ");
            append_decimal(text, failure.extended_code);
            text.append(")");
            // With no message the text ends at the parenthesis, as in "SQLite failure (code 1,
            // extended code 1)".
            if (failure.message) text.append(": ").append(*failure.message);
            return text;
        }
        std::string operator()(const SpoolWrongType& mismatch) const {
            std::string text = "column ";
            append_decimal(text, mismatch.column);
            // Equal types mark text that failed the UTF-8 check; the other wording would then read
            // "holds text where text was expected".
            if (mismatch.found == mismatch.expected) {
                text.append(" holds ")
                    .append(sqlite::value_type_name(mismatch.found))
                    .append(" that is not valid UTF-8");
            } else {
                text.append(" holds ")
                    .append(sqlite::value_type_name(mismatch.found))
                    .append(" where ")
                    .append(sqlite::value_type_name(mismatch.expected))
                    .append(" was expected");
            }
            return text;
        }
        std::string operator()(const SpoolInvalidPath& invalid) const {
            // open_spool reports this when path_to_utf8 yields nothing, so the path goes through
            // path_display instead.
            return "spool path is not valid Unicode: " + platform::path_display(invalid.path);
        }
        std::string operator()(const SpoolDirectoryFailure& failure) const {
            return "cannot create perch directory " + platform::path_display(failure.path) + ": " +
                   failure.error.message();
        }
        std::string operator()(const InvalidPerchId& invalid) const {
            // The quotes keep an empty id, or one with spaces at its ends, visible.
            return "perch id \"" + invalid.id + "\" is not one plain path component";
        }
        std::string operator()(const SpoolInvalidText& invalid) const {
            return "message " + invalid.argument + " is not valid UTF-8; nothing was stored";
        }
        std::string operator()(const SpoolUnreachable& failure) const {
            // existing_spool_file reports this only for errors other than "not found"; a missing
            // spool is an empty result.
            return "cannot look at " + platform::path_display(failure.path) + ": " +
                   failure.error.message();
        }
        std::string operator()(const SpoolInvalidLifetime& invalid) const {
            std::string text = "message lifetime ";
            append_decimal(text, invalid.ttl_seconds);
            text.append(" s is negative; nothing was stored");
            return text;
        }
        std::string operator()(const SpoolInvalidLease& invalid) const {
            std::string text = "lease length ";
            append_decimal(text, invalid.seconds);
            // Zero is covered by this wording but not by "negative" above: purge_expired leaves
            // rows with a lifetime of 0 alone.
            text.append(" s is not positive; nothing was handed out");
            return text;
        }
    };
    // Throws std::bad_variant_access if kind is valueless.
    return std::visit(Describe{}, kind);
}

std::ostream& operator<<(std::ostream& out, const SpoolError& error) {
    return out << error.describe();
}

}  // namespace vesk
