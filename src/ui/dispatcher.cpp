#include "ui/dispatcher.h"

namespace qv {

bool invoke_handler(shell::Shell& app, shell::InvokeRequest request) {
    (void)app;
    (void)request;
    return false;
}

}  // namespace qv
