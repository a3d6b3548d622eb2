#include "engine/crypto/blocking.hpp"

#include <memory>

namespace vell {
namespace {

CryptoError stopped() { return CryptoError::invalid("the blocking job did not run"); }

struct CreateInputs {
  SecretBytes ars;
  std::string phrase;
  std::string user_id;
  ~CreateInputs() { secure_wipe_text(phrase); }
};

struct OpenInputs {
  SealedRecoveryBlob blob;
  std::string phrase;
  std::string user_id;
  std::optional<std::string> vault_id;
  ~OpenInputs() { secure_wipe_text(phrase); }
};

struct CodeInputs {
  std::string typed;
  ~CodeInputs() { secure_wipe_text(typed); }
};

}  // namespace

// The jobs share their inputs with the task through one pointer: a job that already runs
// ends even when the awaiting task is cancelled, so it must not point into the task's frame.
// Each job is a named local: GCC 12 destroys a lambda written inside the co_await expression
// twice, which drops the inputs while the job still reads them.
boost::asio::awaitable<CryptoResult<SealedRecoveryBlob>> recovery_blob_create_blocking(
    Runtime& runtime, SecretBytes ars, std::string phrase, std::string user_id) {
  auto in = std::make_shared<CreateInputs>();
  in->ars = std::move(ars);
  in->phrase = std::move(phrase);
  in->user_id = std::move(user_id);
  auto job = [in] { return recovery_blob_create(in->ars, in->phrase, in->user_id); };
  auto result = co_await runtime.blocking(std::move(job));
  if (!result) co_return std::unexpected(stopped());
  co_return std::move(*result);
}

boost::asio::awaitable<CryptoResult<SecretBytes>> recovery_blob_open_blocking(
    Runtime& runtime, SealedRecoveryBlob blob, std::string phrase, std::string user_id,
    std::optional<std::string> vault_id) {
  auto in = std::make_shared<OpenInputs>();
  in->blob = std::move(blob);
  in->phrase = std::move(phrase);
  in->user_id = std::move(user_id);
  in->vault_id = std::move(vault_id);
  auto job = [in] { return recovery_blob_open(in->blob, in->phrase, in->user_id, in->vault_id); };
  auto result = co_await runtime.blocking(std::move(job));
  if (!result) co_return std::unexpected(stopped());
  co_return std::move(*result);
}

boost::asio::awaitable<std::optional<InviteCodeKeys>> invite_code_keys_blocking(Runtime& runtime,
                                                                                std::string typed) {
  auto in = std::make_shared<CodeInputs>();
  in->typed = std::move(typed);
  auto job = [in] { return invite_code_keys(in->typed); };
  auto result = co_await runtime.blocking(std::move(job));
  if (!result) co_return std::nullopt;
  co_return std::move(*result);
}

}  // namespace vell
