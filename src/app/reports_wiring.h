// Connects what the core announces to what the desktop shows.
#pragma once

namespace qv {

class Ctx;

// Wires every announcement of ctx.reports; called once, before any task starts.
void wire_reports(Ctx& ctx);

}  // namespace qv
