// What an upload keeps of a storage answer's body.
#pragma once

#include <cstddef>
#include <string>

#include "api/http_client.h"

namespace qv {

// Characters of an answer body quoted in an error text.
inline constexpr std::size_t ANSWER_EXCERPT_CHARS = 200;

// The first ANSWER_EXCERPT_CHARS characters of the body as UTF-8 (invalid
// sequences replaced); empty when it cannot be read. Reads no more of the
// body than those characters can take.
std::string answer_excerpt(HttpResponse& answer);

// Reads a short body to its end, so the connection can serve the next
// request; a long one is left, and its connection is dropped with it.
void finish_answer(HttpResponse& answer);

}  // namespace qv
