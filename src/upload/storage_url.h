// Addresses of storage endpoints: only http and https are used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// True when the text names a scheme other than http or https ("file:",
// "ftp:", ...). A text without a scheme is not refused here: it cannot be
// sent and fails like a broken connection.
bool has_foreign_scheme(std::string_view url);

// Why a storage address cannot carry an upload: "no upload url" when it is
// empty, a scheme other than http or https, or no absolute URL with a host.
// Nothing when it can be sent. Such an address is the service's mistake, not
// a lost connection, so it must not be reported (and retried) as offline.
std::optional<std::string> storage_address_problem(std::string_view url);

// "scheme://host:port" of an absolute http or https URL (scheme and host in
// lower case, the default port filled in); nothing for anything else.
std::optional<std::string> url_origin(std::string_view url);

// The reference resolved against an absolute base URL (RFC 3986, section
// 5.2); nothing when the base is not an absolute URL with a host.
std::optional<std::string> resolve_reference(std::string_view base, std::string_view reference);

// A Location header resolved against the address that answered, by the URL
// rules a browser follows: outer blanks dropped, tabs and line breaks
// removed, and blanks and the other characters an address cannot carry
// percent-encoded, so the result can be sent. Nothing when the base is not
// an absolute URL with a host.
std::optional<std::string> resolve_location(std::string_view base, std::string_view location);

}  // namespace qv
