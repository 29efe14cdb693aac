// The console's endpoints of the formatting pass.
#include "base/json.h"
#include "handlers/handlers.h"
#include "service/formatting.h"

namespace handlers {

void ConsoleFormatting::ReprocessLLM(const Request& r, Response& w) {
  auto access = sessions_->RequireConsolePDF(r, w, {"POST"});
  if (!access) return;
  if (auto st = pass_->Rerun(access->second); !st) {
    web::WriteJSONErrorOf(w, st.error());
    return;
  }
  web::WriteJSON(w, 200, base::JSON{{"status", "processing"}});
}

void ConsoleFormatting::LLMState(const Request& r, Response& w) {
  if (!sessions_->RequireConsole(r, w, {"GET"})) return;
  web::WriteJSON(w, 200, base::JSON{{"enabled", FormattingPassEnabled()}});
}

}  // namespace handlers
