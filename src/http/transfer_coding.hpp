#pragma once

#include <boost/beast/http/fields.hpp>

namespace bootgate::http {

enum class TransferCodings {
    none,         // no Transfer-Encoding field
    chunked,      // exactly one coding, "chunked", without parameters
    malformed,    // not a list of codings, "chunked" with parameters or twice
    unsupported,  // well-formed, but a coding other than "chunked"
};

// Reads every Transfer-Encoding field line of a head as one list, as a
// recipient must, so that the verdict does not depend on how the list is
// spread over lines, on letter case or on white space. Beast's parser looks
// at each line on its own and accepts "chunked" after a line it cannot read.
TransferCodings readTransferCodings(const boost::beast::http::fields& head);

}  // namespace bootgate::http
