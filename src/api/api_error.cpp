/*
 * Turns an ApiError into its display text and wraps a plain Error as one of kind Other.
 */
#include "api/api_error.h"

namespace qv {

std::string ApiError::to_string() const {
    switch (kind) {
        case Kind::SignedOut:
            return "signed out";
        case Kind::NoNetwork:
            return "offline";
        case Kind::ServerTrouble:
            return "server trouble (" + std::to_string(status) + ")";
        case Kind::FreeLimit:
            return "free limit: " + text;
        case Kind::Paused:
            return "paused";
        case Kind::Other:
            return text;
    }
    return text;
}

ApiError api_error_from_transport(Error error) {
    // Status stays 0 and cause None, so only the text tells such failures apart.
    return ApiError::other(std::move(error.text));
}

}  // namespace qv
