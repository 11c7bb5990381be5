#include "local/make_locally.h"

namespace qv {

// No engine helper is built in (find_engine finds none), so nothing can be
// made here.
LocalResult make_locally(Ctx&, const std::string&, const std::filesystem::path&,
                         const std::filesystem::path&, const std::string&, std::optional<double>) {
    return {LocalResult::CannotMake{"no engine in this build"}};
}

}  // namespace qv
