#include "local/find_engine.h"

namespace qv {

// This build carries no engine helper, so every recording is uploaded for
// the service to make.
std::optional<std::filesystem::path> find_engine(Ctx&) {
    return std::nullopt;
}

}  // namespace qv
