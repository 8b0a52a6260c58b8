/*
 * Searches list-valued header fields for a token and strips the fields that must not pass from one
 * connection to the next. One fixed table serves both the test of a single name and the removal.
 */
#include "http/hop_by_hop.hpp"

#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/range/iterator_range.hpp>

namespace bootgate::http {

namespace beast = boost::beast;

bool hasToken(const beast::http::fields& fields, beast::http::field name, std::string_view token)
{
    // A field may occur on several lines: "Connection: close" followed by "Connection: Upgrade"
    // holds both tokens.
    for (const auto& field : boost::make_iterator_range(fields.equal_range(name))) {
        for (auto item : beast::http::token_list{field.value()}) {
            if (beast::iequals(item, token)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

constexpr beast::http::field hopByHop[] = {
    beast::http::field::connection,
    beast::http::field::proxy_connection,
    beast::http::field::keep_alive,
    beast::http::field::proxy_authenticate,
    beast::http::field::proxy_authorization,
    beast::http::field::te,
    beast::http::field::trailer,
    beast::http::field::transfer_encoding,
    beast::http::field::upgrade,
};

}  // namespace

bool isHopByHop(beast::http::field name)
{
    // Names Beast has no constant for arrive as field::unknown, which is not in the table and
    // gives false.
    for (auto fixed : hopByHop) {
        if (name == fixed) {
            return true;
        }
    }
    return false;
}

void removeHopByHopHeaders(beast::http::fields& fields)
{
    // The names are copied before anything is erased: the tokens are views into the Connection
    // values, and Connection may list itself.
    std::vector<std::string> named;
    for (const auto& field : boost::make_iterator_range(fields.equal_range(beast::http::field::connection))) {
        for (auto item : beast::http::token_list{field.value()}) {
            named.emplace_back(item);
        }
    }
    for (const auto& name : named) {
        fields.erase(name);
    }
    for (auto name : hopByHop) {
        fields.erase(name);
    }
}

}  // namespace bootgate::http
