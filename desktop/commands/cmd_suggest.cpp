#include "desktop/commands/cmd_suggest.hpp"

#include <utility>

#include "engine/appdata/data_dir.hpp"

namespace vell {

void register_suggest_commands_with(CommandRegistry& registry, SuggestPoster post) {
  registry.add("suggest_info",
               [](CommandCall&) -> CommandResult { return suggest_info_json(VELL_VERSION); });
  // A task: the body already runs on the blocking pool, where the outbox lock and the request
  // may take their time.
  registry.add("suggest_send", [post = std::move(post)](CommandCall& call) -> CommandResult {
    auto req = suggest_req_from_json(call.args.record_value("req"));
    if (!req) return command_fail(invalid_args_text("suggest_send", "req", req.error()));
    const std::filesystem::path dir = call.st ? call.st->store.dir : data_dir();
    auto answer = submit_suggestion(dir, *req, VELL_VERSION, post);
    if (!answer) return command_fail(std::move(answer.error()));
    return JsonValue(std::move(*answer));
  });
}

void register_suggest_commands(CommandRegistry& registry) {
  register_suggest_commands_with(registry, post_json_blocking);
}

}  // namespace vell
