#include "http/hop_by_hop.hpp"

#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/range/iterator_range.hpp>

namespace bootgate {

namespace beast = boost::beast;
namespace http = beast::http;

bool hasToken(const http::fields& fields, http::field name, std::string_view token)
{
    for (const auto& field : boost::make_iterator_range(fields.equal_range(name))) {
        for (auto item : http::token_list{field.value()}) {
            if (beast::iequals(item, token)) {
                return true;
            }
        }
    }
    return false;
}

namespace {

constexpr http::field hopByHop[] = {
    http::field::connection,
    http::field::proxy_connection,
    http::field::keep_alive,
    http::field::proxy_authenticate,
    http::field::proxy_authorization,
    http::field::te,
    http::field::trailer,
    http::field::transfer_encoding,
    http::field::upgrade,
};

}  // namespace

bool isHopByHop(http::field name)
{
    for (auto fixed : hopByHop) {
        if (name == fixed) {
            return true;
        }
    }
    return false;
}

void removeHopByHopHeaders(http::fields& fields)
{
    std::vector<std::string> named;
    for (const auto& field : boost::make_iterator_range(fields.equal_range(http::field::connection))) {
        for (auto item : http::token_list{field.value()}) {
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

}  // namespace bootgate
