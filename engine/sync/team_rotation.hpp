// A document key moves on when readers may have lost access: when the space's newest epoch is
// past the one its key was made under, or when a page stops being shared with someone. The new
// key goes to the space and to every holder of a valid grant, each grant signed again for the
// new version; a grant that was not valid before is not carried over.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/crypto/primitives.hpp"
#include "engine/proto/records.hpp"
#include "engine/sync/engine.hpp"

namespace vell {

struct GrantWrap {
  std::optional<std::map<std::string, std::string>> shares;  // grantee → sealed key
  std::optional<std::map<std::string, ShareProof>> grants;   // grantee → new proof
  std::vector<DocShareDto> resigned;
};
// The valid grants of the document but `left_out`'s, each grantee with a box key sealed the
// key (and, with `sign_again`, a new proof for `version`). Never fails: a grantee that cannot
// be served is left out.
boost::asio::awaitable<GrantWrap> wrap_doc_key_for_grants(SyncHandle& handle,
                                                          std::string space_id,
                                                          std::string doc_id, uint64_t version,
                                                          SecretBytes dk,
                                                          std::optional<std::string> left_out,
                                                          bool sign_again);
// Uploads version `version` with a fresh key. On "bad_request" or "key_epoch_stale" the
// server's state is read back: a version as new is success; else, on an account that signs
// grants, shares without a valid grant are dropped and the upload is tried once more.
boost::asio::awaitable<SyncResult<bool>> rewrap_doc_key(SyncHandle& handle, std::string space_id,
                                                        std::string doc_id, uint64_t version,
                                                        std::optional<std::string> left_out);
// Each (grantee, role) group signed again by the own user for the newest key versions.
boost::asio::awaitable<void> resign_doc_grants(SyncHandle& handle, std::string space_id,
                                               std::vector<DocShareDto> grants);

}  // namespace vell
