/*
 * Serves a page that fetches calls, runs them and posts their outcomes, and pairs a call with its
 * report by counting reports.
 */
#include "support/command_page_server.hpp"

namespace tulvik::testing {
namespace {

using nlohmann::json;

// A status other than 200 from /next makes the loop ask again. JSON.stringify leaves out an
// undefined value, so a call that resolves with nothing reports no "value".
constexpr const char* kCommandPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Tulvik test page</title>
</head><body><script>
(async () => {
  for (;;) {
    const next = await fetch('/next');
    if (next.status !== 200) continue;
    const [cmd, args] = await next.json();
    let outcome;
    try { outcome = { cmd, ok: true, value: await window.__TULVIK__.core.invoke(cmd, args) }; }
    catch (e) { outcome = { cmd, ok: false, value: e }; }
    await fetch('/report', { method: 'POST', body: JSON.stringify(outcome) });
  }
})();
</script></body></html>)";

}  // namespace

CommandPageServer::CommandPageServer(const TestCertificate& cert) : server_(cert, {{"/", {kCommandPage}}}) {}

void CommandPageServer::hand_out(const std::string& cmd, const json& args) {
  server_.hand_out(json::array({cmd, args}));
}

json CommandPageServer::call(const std::string& cmd, const json& args) {
  // Counted before handing out, or a quick report could be taken for an old one.
  size_t before = server_.reports().size();
  hand_out(cmd, args);
  return server_.report_after(before);
}

}  // namespace tulvik::testing
