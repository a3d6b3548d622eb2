// Small list steps of the sync, team and device code: the endpoints of a new invitation, the
// lines the sync pass writes from keyed lists, document shares without their proofs, and keyed
// text lists made sorted and free of repeats. None fails or keeps state.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/proto/credentials.hpp"
#include "engine/proto/records.hpp"

namespace vell {

// One endpoint per URL, in order; `certSha256` the pin, absent when the pin is empty.
std::vector<ServerEndpoint> endpoints_with_optional_pin(const std::vector<std::string>& urls,
                                                        const std::string& pin);

// "key:a,b" per pair, in order; "key:" for a pair without items.
std::vector<std::string> key_items_lines(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& pairs);

// Copies in order, each without its proof.
std::vector<DocShareDto> grants_without_proof(const std::vector<DocShareDto>& shares);

// One pair per key in key order, its list sorted by bytes and without repeats; appended to
// `out`.
void normalize_text_lists(std::map<std::string, std::vector<std::string>> lists,
                          std::vector<std::pair<std::string, std::vector<std::string>>>& out);

}  // namespace vell
